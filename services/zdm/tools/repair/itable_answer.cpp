// The reset's question: reading the operator's answer and whether it confirms.
#include <strings.h>

#include "itable.h"

bool itable_reset_confirmed(const char *answer) { return strncasecmp(answer, "yes", 3) == 0; }

void itable_read_answer(FILE *in, char answer[8]) {
  size_t n = 0;
  int c;
  while ((c = fgetc(in)) != EOF) {
    if (n < 7) answer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  answer[n] = '\0';
}
