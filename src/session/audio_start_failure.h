#pragma once
// AudioStartFailure: a failed start of the audio input, told apart from storage failures; its
// description is the underlying error's.
#include "records/error.h"

namespace pelmor {

class AudioStartFailure : public Error {
public:
    explicit AudioStartFailure(const Error& underlying)
        : Error(underlying.domain(), underlying.code(), underlying.description()), underlying_(underlying) {}
    const Error& underlying() const { return underlying_; }

private:
    Error underlying_;
};

} // namespace pelmor
