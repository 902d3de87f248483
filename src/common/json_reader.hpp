#pragma once
// Builds a JSON value from the reader's events, for documents that are not ours (a TV's
// info document, the feed's descriptor): iterative, so the nesting depth of a document
// does not grow the stack, optionally bounded in depth, with a choice of what a repeated
// member name does.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace zs {

class JsonBuilder final : public nlohmann::json_sax<nlohmann::ordered_json> {
   public:
    using Value = nlohmann::ordered_json;
    enum class Repeated {
        Keep,     // every member stays, in place (what the sender wrote, as the page's copy shows it)
        Replace,  // the last value replaces the earlier one in its place (the library's own reader)
    };

    // maxDepth: containers open at once; 0 for no bound.
    explicit JsonBuilder(Value& root, Repeated repeated, std::size_t maxDepth = 0)
        : root_(root), repeated_(repeated), maxDepth_(maxDepth) {}

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    bool number_float(number_float_t v, const string_t&) override { return value(v); }
    bool string(string_t& v) override { return value(std::move(v)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Value::object()); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        readerError = e.what();
        return false;
    }

    bool tooDeep = false;     // reading stopped at the depth bound
    std::string readerError;  // the reader's own message when it stopped on bad input

   private:
    // Puts v where the reader stands: the root, the next element of an array, or the member
    // named by the last key. Returns where it now lives.
    Value* put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        if (repeated_ == Repeated::Replace) {
            Value& slot = top[key_];
            slot = std::move(v);
            return &slot;
        }
        auto& members = static_cast<Value::object_t::Container&>(top.get_ref<Value::object_t&>());
        members.emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
    }
    bool value(Value v) {
        put(std::move(v));
        return true;
    }
    bool open(Value v) {
        if (maxDepth_ > 0 && stack_.size() >= maxDepth_) {
            tooDeep = true;
            return false;
        }
        stack_.push_back(put(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Value& root_;
    Repeated repeated_;
    std::size_t maxDepth_;
    std::vector<Value*> stack_;
    std::string key_;
};

}  // namespace zs
