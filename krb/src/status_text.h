// status_text.h - the texts the programs and tools show for a status: any
// status, and a handshake's status.
//
// Besides the protocol's codes the handshake passes on stream failures: the
// error number of a short read (which can fall inside 0 to 255, where the
// status table has a row for it: 104, a reset connection, is a reserved
// row), or the negative result of a failed write.
#pragma once

#include <cstddef>
#include <string>

namespace krb {

// The status table's text for 0 to 255; "status N" for any other value (a
// stream failure's negative result, say), never a read past the table.
std::string status_text(int status);

// True for a row of the status table that no status of the library or of
// a KDC uses ("Reserved error message N (...)", "(reserved)").
bool status_row_reserved(int status);

// The status table's text for a real status; "stream error: <reason>" for
// a reserved row or a number beyond the table (the system error it is),
// and for a negative write result (the reason from `saved_errno`, the error
// number right after the handshake, when it holds one).
void handshake_status_text(int status, int saved_errno, char *out,
                           std::size_t size);

}  // namespace krb
