#include <httplib.h>

#include <string>

#include "page.h"

namespace {
// Only the station's own files: no inline script or style, no other host, no framing.
constexpr const char* content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

void answer_file(const page_file& file, const httplib::Request& request,
                 httplib::Response& response) {
    response.set_header("Content-Security-Policy", content_security_policy);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    // The files change only with the program: the browser asks again each time, by ETag.
    response.set_header("Cache-Control", "no-cache");
    response.set_header("ETag", std::string(file.etag));
    if (request.get_header_value("If-None-Match") == file.etag) {
        response.status = 304;
        return;
    }
    response.set_content(file.bytes.data(), file.bytes.size(),
                         std::string(file.content_type).c_str());
}
}  // namespace

const page_file* find_page_file(std::string_view path) {
    if (path == "/") path = "/index.html";
    for (const page_file& file : page_files())
        if (file.path == path) return &file;
    return nullptr;
}

void serve_page(httplib::Server& server) {
    for (const page_file& file : page_files()) {
        // The routes are patterns: the dot in a name is escaped.
        std::string pattern;
        for (char c : file.path) {
            if (c == '.') pattern += '\\';
            pattern += c;
        }
        server.Get(pattern, [&file](const httplib::Request& request, httplib::Response& response) {
            answer_file(file, request, response);
        });
    }
    server.Get("/", [](const httplib::Request& request, httplib::Response& response) {
        answer_file(*find_page_file("/"), request, response);
    });
}
