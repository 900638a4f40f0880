// Placeholder until the HTTP server lands.
#include "pkg/httpserver/httpserver.h"
