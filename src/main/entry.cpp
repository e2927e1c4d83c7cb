/*
 * Runs the program and returns program_entry's result as the exit status.
 */
#include "main/server.hpp"

int main() { return bc::program_entry(); }
