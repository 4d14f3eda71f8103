#pragma once

namespace drovik::testing {

/// Drops, in the calling thread only (and the threads it starts from then on), the two
/// capabilities that let root read and write any file whatever its mode, so that tests run
/// as root see modes count. False when the capabilities could not be changed.
bool drop_permission_override();

}  // namespace drovik::testing
