#!/bin/sh
# The POSIX shell standing in for the command interpreter ("<this> /c
# <text>"): enough for the unpacking command, whose only syntax is double
# quotes.
exec /bin/sh -c "$2"
