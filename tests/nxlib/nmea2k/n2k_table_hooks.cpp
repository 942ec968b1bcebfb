/*
 * Serves the engine's table hooks from the table that n2kTestTable points at. The hooks that use
 * the table go through this pointer, so it must be set before the engine calls in.
 */
#include "tests/nxlib/nmea2k/n2k_table_hooks.hpp"

N2kTestTable* n2kTestTable = nullptr;

int16_t n2kPgnRowCount(void) {
    return n2kTestTable->count;
}
// The last row is inclusive: a table of 6 rows gives 0 to 5.
void n2kPgnCurrentRows(int16_t* first, int16_t* last) {
    *first = 0;
    *last = static_cast<int16_t>(n2kTestTable->count - 1);
}
const N2kPgnRow* n2kPgnRow(int16_t row) {
    return &n2kTestTable->rows[row];
}
N2kField* n2kPgnRowFields(int16_t row) {
    return &n2kTestTable->fields[n2kTestTable->rows[row].firstField];
}
N2kPgnRowState* n2kPgnRowState(int16_t row) {
    return &n2kTestTable->states[row];
}
N2kPgnRowConfig* n2kPgnRowConfig(int16_t row) {
    return &n2kTestTable->configs[row];
}
uint8_t* n2kPgnRowSequence(int16_t row) {
    return n2kTestTable->sequences != nullptr ? &n2kTestTable->sequences[row] : nullptr;
}
void n2kPgnFieldGet(const N2kField*, NxVariant* variant) {
    nxVariantUn16(variant, n2kTestTable->getterValue);
}
int n2kPgnTxEnabled(void) {
    return 1;
}
N2kPgnRange n2kPgnFieldRange(void) {
    return {0, 255};
}
void n2kPgnCommandHook(int16_t) {
    ++n2kTestTable->commandHooks;
}
// Stores the value as handed over and reports 0; no range is looked at here.
uint8_t n2kPgnFieldSet(N2kField* field, const NxVariant* value) {
    n2kPgnFieldStore(field, value);
    return 0;
}
void n2kPgnFieldsChanged(void) {
    ++n2kTestTable->fieldsChanged;
}
