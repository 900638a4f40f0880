// Placeholder until the server spine lands.
#include "internal/server/server.h"
