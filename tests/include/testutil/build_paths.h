// Paths of the build tree the tests were built in. A target gets the ones it
// names with orvesta_build_paths() in CMake; they live in a generated file of
// their own so that the test files' objects do not depend on the tree's place.
#pragma once

namespace orvesta::buildpaths {

extern const char kFixtureDir[];       // the mail-server fixtures' env files
extern const char kProgram[];          // the orvesta program
extern const char kControl[];          // the window start bench's control window
extern const char kHostProgram[];      // orvesta-host
extern const char kTestHostProgram[];  // orvesta-testhost
extern const char kMimeDamagedDir[];   // tests/mime/damaged

}  // namespace orvesta::buildpaths
