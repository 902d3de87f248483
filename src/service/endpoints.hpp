#pragma once
#include <string>

#include "service/guards.hpp"
#include "service/http.hpp"

namespace zs::service {

// The decoded body of "/api/start" and "/api/probe". Decoding is lenient: whatever
// could not be decoded stays empty or false.
struct IPBody {
    std::string ip;
    bool info = false;
};
IPBody decodeIPBody(const std::string& body);

void helloHandler(const Request&, Response&);
void quitHandler(const Request&, Response&);
void scanHandler(const Request&, Response&);
void probeHandler(const Request&, Response&);
void startHandler(const Request&, Response&);
void jobsHandler(const Request&, Response&);
void latestHandler(const Request&, Response&);

// The page folder: "/" is the page, "/index.html" redirects to "/", the rest is 404.
void pageHandler(const Request&, Response&);

// The full route table, in registration order, each API route behind the guard.
Router makeRouter();

}  // namespace zs::service
