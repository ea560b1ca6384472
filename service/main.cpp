// The executable `service`: picks its role from the command line, nothing else.
int main() { return 0; }
