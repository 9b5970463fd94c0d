// The station's page: its files, built into the program, and the routes that serve them.
#pragma once
#include <span>
#include <string_view>

struct http_request;
struct http_response;

struct page_file {
    std::string_view path;  // as requested, "/app.js"
    std::string_view content_type;
    std::string_view bytes;
    std::string_view etag;  // quoted, as the ETag header carries it
};

// Every file of the page (made at build time from src/station/http/page).
std::span<const page_file> page_files();

// The file served for a request's path ("/" and a run's page "/runs/ID" are "/index.html", the
// line's view "/line" is "/line.html"), or null for any other path. The page holds no data: the
// station serves it without a token, so the browser can load it and then ask the operator for one.
const page_file* find_page_file(std::string_view path);

// The answer to a GET or HEAD of `file`, with the page's Content-Security-Policy and headers; 304
// when the request's If-None-Match names the file's ETag.
void answer_page_file(const page_file& file, const http_request& request, http_response& response);
