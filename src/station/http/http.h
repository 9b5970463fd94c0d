// The HTTP room: what the program uses of it. The server, the API's routes and the access
// checks; the page is served by the routes.
#pragma once
#include "access.h"
#include "http_api.h"
#include "http_server.h"
