#pragma once

namespace pelmor {

// False on Qt's platforms without a screen (offscreen, minimal): nobody can see what is painted there.
bool platformHasScreen();

} // namespace pelmor
