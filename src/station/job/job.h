// The job room: what the rooms above use of it. The firmware store.
#pragma once
#include "firmware_store.h"
