/*
 * Builds an error's message as one string, noting where object and reason start so they can be
 * sliced out later.
 */
#include "platform/Status.h"

namespace platform {

OsError::OsError(int code, std::string_view verb, std::string_view object, std::string_view reason) : FCode(code) {
  // 12 counts the fixed text: 7 + 2 + 3 characters.
  FMessage.reserve(verb.size() + object.size() + reason.size() + 12);
  FMessage.append("Cannot ").append(verb).append(" \"");
  FObjectPos = FMessage.size();
  // Object() subtracts these 3 closing characters from FReasonPos.
  FMessage.append(object).append("\": ");
  FReasonPos = FMessage.size();
  FMessage.append(reason);
}

OsError OsError::FromCode(int code, std::string_view verb, std::string_view object) {
  return OsError(code, verb, object, ErrorText(code));
}

}  // namespace platform
