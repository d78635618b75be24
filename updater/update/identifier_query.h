#pragma once
// Asks the running client for its installation identifier on its local
// HTTPS endpoint (curl through the command runner).
#include <cstddef>

inline constexpr size_t kIdentifierCapacity = 200;

// When the client answers, its answer (without a line end) replaces the
// destination; otherwise the destination stays as it was.
void getDodedaDadoroduIdentifier(char (&destination)[kIdentifierCapacity]);
