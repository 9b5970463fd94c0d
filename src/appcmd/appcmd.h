// Application-mode commands: the application report format and the commands that use it.
#pragma once

#include "app_report.h"
#include "download.h"
#include "queries.h"
#include "raw_command.h"
#include "upload.h"
