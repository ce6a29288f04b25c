// The error objects.
#include "DWQ/DWQErrors.h"

#include "DWQ/DWQValues.h"
#include "Values.h"

namespace dwq {

// An error is a dictionary of its own kind whose text sits under DWQ_ERROR_KEY_DESCRIPTION, so
// reading the description is a key lookup. The three fixed errors are built on first use and then
// shared, while makeError allocates a new one on each call.
Error::Error(const char* description) : Dictionary(Kind::Error) {
  set(DWQ_ERROR_KEY_DESCRIPTION, adoptValue(dwq_string_create(description)));
}

// The pointer leads into the string value held by the dictionary, so it must not be used once that
// entry is gone.
const char* Error::description() const noexcept { return dwq_string_get_string_ptr(find(DWQ_ERROR_KEY_DESCRIPTION)); }

void Error::describe(std::string& out, unsigned) const {
  out += "<error: ";
  appendQuoted(out, description());
  out += '>';
}

Value* makeError(const std::string& description) { return new Error(description.c_str()); }

}  // namespace dwq

using namespace dwq;

dwq_object_t _dwq_error_connection_interrupted(void) {
  // A local static is initialised once even when threads race here, so callers get the same
  // pointer each time.
  static Value* const error = new Immortal<Error>("Connection interrupted");
  return error;
}

dwq_object_t _dwq_error_connection_invalid(void) {
  static Value* const error = new Immortal<Error>("Connection invalid");
  return error;
}

dwq_object_t _dwq_error_termination_imminent(void) {
  static Value* const error = new Immortal<Error>("Termination imminent");
  return error;
}

const char* dwq_error_get_description(dwq_object_t error) {
  auto* e = valueAs<Error>(error);
  return e ? e->description() : nullptr;
}
