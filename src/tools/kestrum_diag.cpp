// The diagnostic viewer (being written).
int main() { return 0; }
