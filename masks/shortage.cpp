/*
 * Recognises a shortage by exact text match with the system's messages for five error numbers.
 */
#include "masks/shortage.h"

#include <cerrno>
#include <system_error>

bool tells_of_shortage(std::string_view description) {
  for (const int error : {ENOSPC, EDQUOT, EMFILE, ENFILE, ENOMEM}) {
    if (description == std::system_category().message(error)) return true;
  }
  return false;
}
