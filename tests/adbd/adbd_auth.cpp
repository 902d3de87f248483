// Approval library for a test adbd on Linux, in place of the one Android's system server
// talks to. The allowed public keys are the lines of the file named by ADBD_AUTH_KEYS
// (adb_keys format: "BASE64 comment", one per line), read afresh on every attempt, so a
// test can allow a key by appending it. Nobody is ever asked: an offered public key gets
// no answer, so a host that offers one waits until it gives up, as it does in front of a
// TV whose dialog nobody answers.
#include <adbd_auth.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

struct AdbdAuthContext {
    AdbdAuthCallbacks callbacks;
};

namespace {
std::atomic<std::uint64_t> next_id{1};
}

AdbdAuthContext* adbd_auth_new(AdbdAuthCallbacks* callbacks) {
    return new AdbdAuthContext{*callbacks};
}

void adbd_auth_delete(AdbdAuthContext* ctx) { delete ctx; }

// The daemon runs this on a thread of its own and treats its return as fatal.
void adbd_auth_run(AdbdAuthContext*) {
    for (;;) pause();
}

void adbd_auth_get_public_keys(AdbdAuthContext*,
                               bool (*callback)(const char* public_key, size_t len, void* arg),
                               void* arg) {
    const char* path = getenv("ADBD_AUTH_KEYS");
    if (path == nullptr || *path == '\0') return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (!callback(line.data(), line.size(), arg)) return;
    }
}

uint64_t adbd_auth_notify_auth(AdbdAuthContext*, const char*, size_t) { return next_id++; }

void adbd_auth_notify_disconnect(AdbdAuthContext*, uint64_t) {}

void adbd_auth_prompt_user(AdbdAuthContext*, const char* public_key, size_t len, void*) {
    std::string key(public_key, len);
    auto comment = key.find(' ');
    fprintf(stderr, "adbd_auth: key offered, not allowed (%s)\n",
            comment == std::string::npos ? "no comment" : key.substr(comment + 1).c_str());
}

bool adbd_auth_supports_feature(AdbdAuthFeature) { return false; }
