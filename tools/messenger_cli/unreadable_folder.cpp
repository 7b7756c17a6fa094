// A folder that cannot be read, for process tests of messenger_cli: with
// KORVANE_TEST_UNREADABLE_FOLDER set, opening that folder fails with EACCES while a file named
// like it with ".unreadable" added exists beside it (as for a folder without read permission,
// which root, who runs the tests, is never refused). Without the variable every open goes through.
#include "../../app/tests/store/failing_opens_doors.hpp"
