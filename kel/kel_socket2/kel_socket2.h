// Everything that the socket library exports, in one include: errors and the
// start-up, addresses and lookups, packets, client, server and datagram
// sockets, and the process-wide TLS settings. Each header states its own
// contract.
#pragma once

#include "kel/kel_socket2/client_socket.h"
#include "kel/kel_socket2/datagram_socket.h"
#include "kel/kel_socket2/inet_address.h"
#include "kel/kel_socket2/kvk_win_ssltransport/security_params.h"
#include "kel/kel_socket2/server_socket.h"
#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/socket_error_table.h"
#include "kel/kel_socket2/socket_packet.h"
#include "kel/kel_socket2/winsock_startup.h"
