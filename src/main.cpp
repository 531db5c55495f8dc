// Kestrum's entry point: wires the subsystems together.
int main() { return 0; }
