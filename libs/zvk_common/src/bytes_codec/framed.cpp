/*
 * Sorts an Asio error code into an IoError, testing cancellation and end of stream before the
 * system category, so an aborted operation answers Interrupted instead of an errno kind.
 */
#include "libs/zvk_common/src/bytes_codec/framed.h"

namespace zvk_common::bytes_codec {

IoError io_error_from(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return IoError{IoKind::Interrupted, "operation cancelled"};
  if (ec == asio::error::eof) return IoError{IoKind::UnexpectedEof, "end of stream"};
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
  return IoError{IoKind::Other, ec.message()};
}

}  // namespace zvk_common::bytes_codec
