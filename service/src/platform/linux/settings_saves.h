#pragma once

// How the settings file is saved: atomically, through a temporary file beside
// it, and, when the file it replaces holds no JSON object, after its bytes
// were kept in a copy; and how what interrupted saves left is cleared.

#include <cstddef>
#include <string>
#include <vector>

namespace vexa::service::platform {

// Added to the settings file's name for the copy of one that held no JSON object.
inline constexpr char kMalformedSettingsSuffix[] = ".malformed";

// Writes all of `data` to an open file, going on after interrupted writes.
bool WriteAll(int fd, const char* data, std::size_t length);

// Writes `data` to a temporary file beside `name` in the open folder `dir`
// (mode 0600), flushes it to disk and renames it over `name`, so a reader sees
// the old or the new file, never a part of one. 0, or the error of the step
// that failed.
int WriteFileAtomically(int dir, const std::string& name, const std::string& data);

// Before a settings file that holds no JSON object is replaced, its bytes
// are kept beside it, in one copy, so that a hand edit with a stray comma is
// not lost for good. A file of blanks holds nothing to keep, and its copy
// would only take the place of one that does. 0, or kSettingsError when the
// copy cannot be written and the file must stay. `key`: the setting to save;
// `dir`: the open settings folder.
int KeepMalformedSettings(int dir, const std::string& path, const std::string& bytes, const std::string& key,
                          std::string* note);

// Removes the temporary files that interrupted writes of the settings file,
// or of its copy, left beside it; their paths. `*failures` gets a line for
// each that could not be removed, and one when the folder could not be read
// through, as what is left there is then unknown.
std::vector<std::string> RemoveInterruptedSettingsWrites(std::vector<std::string>* failures);

// Gives `text` to `*note`, when a note is asked for.
void Note(std::string* note, std::string text);

}  // namespace vexa::service::platform
