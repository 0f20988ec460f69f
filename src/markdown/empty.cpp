// Placeholder so that a library of this folder always has a source.
