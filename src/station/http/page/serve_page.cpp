#include <string>

#include "http_server.h"
#include "page.h"

namespace {
// Only the station's own files: no inline script or style, no other host, no framing.
constexpr const char* content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

}  // namespace

const page_file* find_page_file(std::string_view path) {
    // A run's page (/runs/ID, where a label's QR code leads) is the page itself, which shows the
    // run its location names: the id is the page's to look up, never a file.
    constexpr std::string_view run_page = "/runs/";
    if (path == "/" || (path.starts_with(run_page) && path.size() > run_page.size() &&
                        path.find('/', run_page.size()) == std::string_view::npos))
        path = "/index.html";
    if (path == "/line") path = "/line.html";
    for (const page_file& file : page_files())
        if (file.path == path) return &file;
    return nullptr;
}

void answer_page_file(const page_file& file, const http_request& request, http_response& response) {
    response.set_header("Content-Security-Policy", content_security_policy);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    // The files change only with the program: the browser asks again each time, by ETag.
    response.set_header("Cache-Control", "no-cache");
    response.set_header("ETag", std::string(file.etag));
    if (request.header("If-None-Match") == file.etag) {
        response.status = 304;
        return;
    }
    response.set_content(std::string(file.bytes), std::string(file.content_type));
}
