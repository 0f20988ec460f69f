#pragma once
// What the runner puts right in the device root after a command: set-id bits and the root
// folder's owner and mode.

namespace tessaline::kestrov {

// No file keeps a set-user-id or set-group-id bit in the root: the sandbox mounts it nosuid, but
// outside it such a file would run with its owner's rights. Called once the sandbox has ended.
void clearSetIdBits();

// The root's own folder stays the application's user's and closed to other users: a script's
// "chmod 755 /" or "chown 65534:65534 /" inside dpkg's change of root is undone as soon as the
// command ends (otherwise that user could write the root's top folder and rename what lies in
// it). The user is the one who started the runner: the application, as root or as an ordinary
// user. A group of the user's other than the first is kept while the owner is right.
void closeRootFolder();

} // namespace tessaline::kestrov
