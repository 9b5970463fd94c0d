// The orders room: what the rooms above use of it. The order store and the orders' files.
#pragma once
#include "order_files.h"
#include "order_store.h"
