// Stand-in for the claude program in tests (filled in with the process layer).
int main() { return 0; }
