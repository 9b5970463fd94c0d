// The API's tables in docs/station.md and docs/station-access.md against the running station:
// every request they list is a route the station takes, with that method. A front end is written
// from those tables alone.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "station_fixture.h"

namespace {
struct listed_request {
    std::string method;
    std::string path;  // as the table writes it, IDs and query included
};

// The requests named in the first cell of each table row, e.g. "| `GET /api/orders`, `GET
// /api/orders/ID` | ...".
std::vector<listed_request> listed_requests(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<listed_request> listed;
    const std::regex request("`(GET|POST) (/api/[^` ]*)");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("| `")) continue;
        const std::string first_cell = line.substr(0, line.find(" | "));
        for (std::sregex_iterator it(first_cell.begin(), first_cell.end(), request), end; it != end;
             ++it)
            listed.push_back({(*it)[1], (*it)[2]});
    }
    return listed;
}

// The path to ask for: the query dropped, every ID one the station could have made.
std::string asked_path(std::string path) {
    path = path.substr(0, path.find('?'));
    return std::regex_replace(path, std::regex("/ID(/|$)"), "/0123456789abcdef0123456789abcdef$1");
}
}  // namespace

class station_docs : public station_e2e {};

TEST_F(station_docs, every_request_the_api_tables_list_is_a_route_with_that_method) {
    start_station();
    std::vector<listed_request> listed;
    for (const char* page : {"station.md", "station-access.md"}) {
        const std::vector<listed_request> found =
            listed_requests(std::filesystem::path(DOCS_DIR) / page);
        EXPECT_FALSE(found.empty()) << page << " lists no request";
        listed.insert(listed.end(), found.begin(), found.end());
    }
    std::set<std::string> asked;
    for (const listed_request& request : listed) {
        const std::string path = asked_path(request.path);
        if (!asked.insert(request.method + " " + path).second) continue;
        SCOPED_TRACE(request.method + " " + request.path);
        // The event stream stays open: its headers alone tell that the route is there.
        const httplib::Result answer = request.method == "POST"
                                           ? client->Post(path, "", "text/plain")
                                       : path == "/api/events" ? client->Head(path)
                                                               : client->Get(path);
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->status, 405) << answer->body;
        if (answer->status == 404) {
            const nlohmann::json body = nlohmann::json::parse(answer->body, nullptr, false);
            // A route answers 404 for a run or an order it does not hold, in words of its own.
            EXPECT_TRUE(body.is_object() && body["error"] != "not found") << answer->body;
        }
    }
    // The tables name the routes of runs, orders, sign-in and the rest: a parse that finds a few
    // would pass on almost nothing.
    EXPECT_GE(asked.size(), 25u);
}
