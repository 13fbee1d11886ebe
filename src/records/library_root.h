#pragma once
// Whether a library root can hold lessons at all, told before anything is written under it.
#include <QString>

#include <optional>

namespace pelmor {

// Why no lesson can be kept under `root`, in words for the user, ending in how to choose another root;
// nothing when it is a folder the program may read and write, or one it could create.
std::optional<QString> libraryRootProblem(const QString& root);

} // namespace pelmor
