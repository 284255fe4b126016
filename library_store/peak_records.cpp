#include <cstring>
#include <limits>
#include <string>

#include "library_store/cquorlix.h"
#include "library_store/row_statements.h"

using kestrane::sqlite3pp::SQLite3StatementPtr;
using quorlix::store::AddRow;
using quorlix::store::DecimalText;
using quorlix::store::ReadRow;

// Parameters count from 1 in table order, so parameter n is column n - 1 in GetDataPK. Where the
// table has UsedStructForm as its twelfth column, that placeholder stays unbound and SQLite stores
// NULL. The row's key is the argument, not rec.PK_ID.
void CQuorlix::BindPeak(Statement& st, const S_DATA_PK& rec, int32_t key) {
  st.bindInt(1, key);
  st.bindDouble(2, rec.MesuredMass);
  st.bindDouble(3, rec.TheoryMass);
  st.bindText(4, AnsiToWide(rec.StructMol));
  st.bindText(5, AnsiToWide(rec.StructSMILES));
  st.bindText(6, AnsiToWide(rec.StructInChi));
  // A host that fills the fixed fields to the last byte gets them cut there, never read beyond.
  st.bindText(7, FieldToWide(rec.IonicForm, sizeof rec.IonicForm));
  st.bindInt(8, rec.ChargeState);
  st.bindText(9, FieldToWide(rec.Adduct, sizeof rec.Adduct));
  st.bindInt(10, rec.MonoPK_ID);
  st.bindText(11, AnsiToWide(rec.PeakComment));
}

int32_t CQuorlix::GetDataPK(S_DATA_PK* rec) {
  CallScope call(*this);
  if (!m_db || !rec) return -1;
  // The stage is the number of text pointers already set.
  return ReadRow(*this, u"MSMSPK", true, [this, rec](int& stage) -> int32_t {
    const int32_t key = static_cast<int32_t>(rec->PK_ID);
    if (static_cast<uint32_t>(m_db->execScalar(u"select max(PK_ID) from MSMSPK")) < rec->PK_ID) return -3;
    if (m_db->execScalar(u"select PK_ID from MSMSPK where PK_ID=?", key) == 0) return -2;

    SQLite3StatementPtr st = m_db->prepare(u"select * from MSMSPK where PK_ID = ?");
    st->bindInt(1, key);
    if (!st->step()) return -2;

    st->columnInt(0);
    rec->MesuredMass = st->columnDouble(1);
    rec->TheoryMass = st->columnDouble(2);
    std::string texts[4];
    texts[0] = WideToAnsi(WideOrEmpty(st->columnText16(3)));
    texts[1] = WideToAnsi(WideOrEmpty(st->columnText16(4)));
    texts[2] = WideToAnsi(WideOrEmpty(st->columnText16(5)));
    CopyTextToField(WideOrEmpty(st->columnText16(6)), rec->IonicForm, sizeof rec->IonicForm);
    rec->ChargeState = static_cast<int16_t>(st->columnInt(7));
    CopyTextToField(WideOrEmpty(st->columnText16(8)), rec->Adduct, sizeof rec->Adduct);
    rec->MonoPK_ID = st->columnInt(9);
    texts[3] = WideToAnsi(WideOrEmpty(st->columnText16(10)));

    size_t size = 0;
    for (const std::string& t : texts) size += t.size() + 1;
    if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw CMemoryException();
    char* block = static_cast<char*>(NewBuffer(size));
    char* pos = block;
    char* starts[4];
    for (int i = 0; i < 4; ++i) {
      starts[i] = pos;
      std::memcpy(pos, texts[i].c_str(), texts[i].size() + 1);
      pos += texts[i].size() + 1;
    }
    rec->Buffer = block;
    rec->BufferSize = static_cast<int32_t>(size);
    rec->StructMol = starts[0];
    stage = 1;
    rec->StructSMILES = starts[1];
    stage = 2;
    rec->StructInChi = starts[2];
    stage = 3;
    rec->PeakComment = starts[3];
    stage = 4;
    return 0;
  });
}

int32_t CQuorlix::addDataPK(const S_DATA_PK* rec) {
  CallScope call(*this);
  if (!m_db) return -2;
  if (!rec) return -4;
  return AddRow(*this, u"MSMSPK", 1, m_pkColNames, u"addDataPK : exception occur\n",
                [this, rec](Statement& st, int32_t key) { BindPeak(st, *rec, key); });
}
