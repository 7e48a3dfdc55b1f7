/* The peer processes of the client tests now live with the other child
 * process helpers; this name stays so that client tests keep building. */
#ifndef VANTOREL_TESTS_CLIENT_PEER_PROCESS_H
#define VANTOREL_TESTS_CLIENT_PEER_PROCESS_H

#include "tests/support/process.h"

#endif
