/*
 * Defines the destructors of the two exception types out of line.
 */
#include "cs_httperrors.h"

namespace CorvaneSyncer {

HttpsConnectException::~HttpsConnectException() = default;
HttpException::~HttpException() = default;

}  // namespace CorvaneSyncer
