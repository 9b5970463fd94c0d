// The auth room: what the rooms above use of it. Users, sessions, tokens and roles, and the
// station's own commands (a password's hash, the audit trail's check).
#pragma once
#include "roles.h"
#include "session_cookie.h"
#include "sessions.h"
#include "sign_in_lockout.h"
#include "station_commands.h"
#include "tokens.h"
#include "users.h"
