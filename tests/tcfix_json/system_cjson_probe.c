/* Links the system's cJSON library on purpose: the symbol check must flag it. */
#include <cjson/cJSON.h>

int main(void)
{
    cJSON_Delete(cJSON_Parse("[1]"));
    return 0;
}
