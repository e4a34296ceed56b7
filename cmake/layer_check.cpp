// The program of a layer check (CMakeLists.txt): it links a layer whole with the layers below
// it, and does nothing.
int main() { return 0; }
