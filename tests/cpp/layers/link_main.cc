// Linked with one layer's whole archive and the layers below it: building this
// program is the check, running it does nothing.
int main() { return 0; }
