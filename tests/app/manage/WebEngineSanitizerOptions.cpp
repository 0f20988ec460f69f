// The package lists open the web depiction screen, whose page runs in Qt WebEngine. Chromium
// inside it frees some objects with a size of their base class; that is the engine's own way,
// not a fault of ours, so the sanitiser's check for it is off in this executable.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0:detect_leaks=0";
}
