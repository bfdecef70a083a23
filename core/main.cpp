// Placeholder until the server core's start-up lands.
int main() { return 0; }
