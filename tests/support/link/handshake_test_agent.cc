#include "support/link/handshake_test_agent.h"
