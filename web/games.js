// The games screens fill the page shell's hooks from here; until they land the shell's fallbacks run.
