#include "shell/run.h"

int main() { return corvane::shell::run(); }
