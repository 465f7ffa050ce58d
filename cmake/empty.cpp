// Lets a library exist before its first area lands.
