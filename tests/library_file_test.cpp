/*
 * Exercises how the library creates, opens, keys, migrates and describes its SQLite file. A
 * typical test lets the library make a file, reshapes it with raw SQL through Exec, opens it again
 * through the library, and compares status codes, error text and in-memory column lists with what
 * Query reads over a connection of its own. Where a test resets the library pointer first, the
 * later read shows what reached the file and not what the object holds. The expected schema and
 * type codes are shared by several tests, so a change to the created layout has to be made there
 * as well. The fault tests put a substitute SQLite VFS under the same calls to make writes or
 * syncs fail.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fault_vfs.h"
#include "library_store/cquorlix.h"
#include "test_support.h"

namespace {

using Rows = std::vector<std::string>;

// Rows of a query on a plain file through the engine's C API, each row's values joined by '|' (NULL as
// empty).
Rows Query(const std::string& path, const std::string& sql) {
  Rows rows;
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is reported as a failure; with it, a check on a file
  // that was never written would quietly make an empty one.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    // SQLite usually hands out a connection even when the open fails, so it has to be closed here
    // too; closing a null pointer does nothing.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += '|';
        // SQLite converts the value to text in place and returns null for SQL NULL, which
        // therefore looks like an empty string in the row. Callers that must tell the two apart
        // use quote() or typeof() in their SQL.
        const unsigned char* t = sqlite3_column_text(st, i);
        if (t) row += reinterpret_cast<const char*>(t);
      }
      rows.push_back(row);
    }
  }
  // The statement goes before the connection, as sqlite3_close refuses to close while a statement
  // is still open. After a failed prepare st is null, which sqlite3_finalize accepts.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// Runs raw SQL on a plain file to shape a fixture.
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A fatal assertion leaves this helper but not the test that called it. Unlike Query,
  // sqlite3_open creates the file when it is missing.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  // The message is allocated by SQLite and has to go back through sqlite3_free; it is null when
  // the SQL succeeded.
  sqlite3_free(err);
  sqlite3_close(db);
}

// Null when the variable is not set; the tests then do the same reading in-process through the C
// API, so the tool is optional.
const char* Cli() { return std::getenv("QUORLIX_TEST_SQLITE3_CLI"); }

// Output (stdout and stderr) and exit status of Debian's sqlite3 tool reading the file as any client would.
struct CliResult {
  // The wait status as pclose returns it, not a plain exit code: 0 means a normal exit with code
  // 0. It stays -1 when the command could not be started.
  int status;
  std::string out;
};
// The SQL travels through a scratch file on standard input, so its quotes need no shell escaping.
// The two paths are put in single quotes and must not contain one themselves.
CliResult RunCli(const std::string& path, const std::string& sql, const std::string& scratch) {
  {
    // The inner block closes the stream, which flushes the SQL to disk before the shell opens the
    // file.
    std::ofstream f(scratch);
    f << sql << "\n";
  }
  std::string cmd = std::string(Cli()) + " -batch '" + path + "' < '" + scratch + "' 2>&1";
  CliResult r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

// Splits at newlines and adds no empty row for a final one: "a\n\nb\n" gives "a", "" and "b",
// because start then equals the size and the loop ends. A last line without a newline is kept.
Rows Lines(const std::string& text) {
  Rows rows;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    rows.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return rows;
}

// Cuts each UTF-16 unit down to one char, which keeps the text only for ASCII, as in the schema's
// column names.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

Rows ColumnNames(const std::vector<std::u16string>& names) {
  Rows r;
  for (const auto& n : names) r.push_back(Narrow(n));
  return r;
}

// Column names and declared types of a table as the file declares them.
Rows DeclaredColumns(const std::string& path, const std::string& table) {
  return Query(path, "SELECT name, type FROM pragma_table_info('" + table + "')");
}

// Shows the first row only. quote() makes an empty text appear as '' and a NULL as NULL, and
// typeof() shows whether the version is stored as a number or as text.
std::string PropertyRow(const std::string& path) {
  Rows r =
      Query(path, "SELECT LibType, quote(Author), quote(LibComment), DBVer, typeof(DBVer) FROM PROPERTY");
  return r.empty() ? "<no row>" : r[0];
}

// Type codes in column order: 1 INTGER, 2 REAL, 3 TEXT, 4 BLOB. Position 18, for example, is 4 and
// belongs to ImageData. The last three, 1, 2 and 3, are UsedStructForm, SpAdductMass and
// MultiColEnergy, the columns that a migration appends.
const std::vector<int32_t> kSpCodes = {1, 3, 3, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3, 3,
                                       3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 4, 3, 3, 3, 3, 3, 4, 2, 3, 3, 3, 3,
                                       3, 3, 3, 3, 3, 2, 1, 4, 2, 4, 1, 3, 1, 1, 1, 3, 3, 1, 3, 1, 2, 3};
const std::vector<int32_t> kPkCodes = {1, 2, 2, 3, 3, 3, 3, 1, 3, 1, 3, 1};
// The list that stands in when no usable first row exists. It has eleven codes against the twelve
// columns of MSMSPK: the last column, UsedStructForm, has no code here, so names and types must
// not be assumed equally long after an open.
const std::vector<int32_t> kPkBuiltin = {1, 2, 2, 3, 3, 3, 3, 1, 3, 1, 3};
const std::vector<int32_t> kAtCodes = {1, 3, 2, 1, 4, 3};
const std::vector<int32_t> kPropCodes = {3, 3, 3, 2};

// Gives each test its own folder and library path. No file exists at the path until a test makes
// one, by Create or by opening the library on it.
class LibraryFile : public ::testing::Test {
 protected:
  // A library file created by the library with the empty key, closed again.
  void Create() {
    // Opening a missing file is what creates it. The pointer is local, so the library is closed on
    // return and the test may then change the file with Exec.
    qxtest::LibPtr q = qxtest::OpenLib(path);
    ASSERT_TRUE(q->IsOpenDB());
  }

  qxtest::TempDir dir;
  // Built from dir, so dir has to stay declared above it: members are initialised in the order of
  // declaration.
  std::string path = dir.file("lib.vtl");
};

// sqlite_master keeps each statement without its closing ";".
const char* const kCreatedSchema[] = {
    "table|MSMSSP|MSMSSP|CREATE TABLE MSMSSP ( 'SP_ID' INTGER ,'CompName' TEXT ,'Synonym' TEXT ,'TheoryMW' "
    "REAL "
    ",'CompForm' TEXT ,'StructMol' TEXT ,'StructSMILES' TEXT ,'StructInChi' TEXT ,'CASNo' TEXT ,'NISTNo' "
    "TEXT "
    ",'IUPACNo' TEXT ,'Contributor' TEXT ,'CompClass' TEXT ,'URL' TEXT ,'CompComment' TEXT ,'Inst' TEXT "
    ",'Manufacturer' TEXT ,'DataFilePath' TEXT ,'ImageData' BLOB ,'AcqUserName' TEXT ,'AcqDateTime' TEXT "
    ",'SampleInfo' TEXT ,'AnlComment' TEXT ,'Column' TEXT ,'TrapColumn' TEXT ,'ColumnTemp' TEXT ,'Flow' TEXT "
    ",'Eluent' TEXT ,'MobilePhase' TEXT ,'Gradient' TEXT ,'RT' REAL ,'LogPow' REAL ,'RetIndex' BLOB "
    ",'ChromComment' TEXT ,'MSType' TEXT ,'DetectMode' TEXT ,'Ionization' TEXT ,'PrecursorIsolation' TEXT "
    ",'ScanCondition' BLOB ,'LMCO' REAL ,'DissociationType' TEXT ,'ColEnergy' TEXT ,'ColGas' TEXT "
    ",'ColGasPressure' TEXT ,'Polarity' TEXT ,'Solvent' TEXT ,'DetVol' TEXT ,'MSComment' TEXT ,'AdductType' "
    "TEXT "
    ",'PrecursorMZ' REAL ,'PrecursorSP_ID' INTGER ,'PrecursorInfo' BLOB ,'BPMass' REAL ,'SpecPeak' BLOB "
    ",'SpectrumHash' INTGER ,'IdentPK_ID' TEXT ,'MSStage' INTGER ,'ChargeState' INTGER ,'IntegSP_ID' INTGER "
    ",'Label' TEXT ,'SpecComment' TEXT ,'NoOfPeaks' INTGER ,'IdentMethod' TEXT ,'UsedStructForm' INTGER "
    ",'SpAdductMass' REAL ,'MultiColEnergy' TEXT)",
    "index|SP_IDindex|MSMSSP|CREATE INDEX 'SP_IDindex' ON MSMSSP('SP_ID')",
    "index|CompNameindex|MSMSSP|CREATE INDEX 'CompNameindex' ON MSMSSP('CompName')",
    "index|TheoryMWindex|MSMSSP|CREATE INDEX 'TheoryMWindex' ON MSMSSP('TheoryMW')",
    "index|CompFormindex|MSMSSP|CREATE INDEX 'CompFormindex' ON MSMSSP('CompForm')",
    "index|PrecursorMZindex|MSMSSP|CREATE INDEX 'PrecursorMZindex' ON MSMSSP('PrecursorMZ')",
    "table|MSMSPK|MSMSPK|CREATE TABLE MSMSPK ( 'PK_ID' INTGER ,'MesuredMass' REAL ,'TheoryMass' REAL "
    ",'StructMol' "
    "TEXT ,'StructSMILES' TEXT ,'StructInChi' TEXT ,'IonicForm' TEXT ,'ChargeState' INTGER ,'Adduct' TEXT "
    ",'MonoPK_ID' INTGER ,'PeakComment' TEXT ,'UsedStructForm' INTGER)",
    "index|PK_IDindex|MSMSPK|CREATE INDEX 'PK_IDindex' ON MSMSPK('PK_ID')",
    "index|MesuredMassindex|MSMSPK|CREATE INDEX 'MesuredMassindex' ON MSMSPK('MesuredMass')",
    "table|ATOM|ATOM|CREATE TABLE ATOM ( 'AtomicNo' INTGER ,'AtomicSymbol' TEXT ,'StandardAtomicWeight' REAL "
    ",'NoOfIsotopes' INTGER ,'Isotopes' BLOB ,'ElementComment' TEXT)",
    "index|AtomicNoindex|ATOM|CREATE INDEX 'AtomicNoindex' ON ATOM('AtomicNo')",
    "index|AtomicSymbolindex|ATOM|CREATE INDEX 'AtomicSymbolindex' ON ATOM('AtomicSymbol')",
    "table|PROPERTY|PROPERTY|CREATE TABLE PROPERTY ( 'LibType' TEXT ,'Author' TEXT ,'LibComment' TEXT "
    ",'DBVer' "
    "REAL)",
};

// Compares the stored statements character by character, spaces and the spelling INTGER included.
// Both the tool's list output and Query join columns by '|', so one expectation serves for either
// route.
TEST_F(LibraryFile, CreatedFileAsAnotherClientSeesIt) {
  Create();
  const std::string schemaSql = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid;";
  const std::string propertySql =
      "SELECT LibType, quote(Author), quote(LibComment), DBVer, typeof(DBVer) FROM PROPERTY;";
  Rows schema, property;
  if (Cli()) {
    CliResult r = RunCli(path, schemaSql, dir.file("q.sql"));
    ASSERT_EQ(r.status, 0) << r.out;
    schema = Lines(r.out);
    r = RunCli(path, propertySql, dir.file("q.sql"));
    ASSERT_EQ(r.status, 0) << r.out;
    property = Lines(r.out);
  } else {
    schema = Query(path, schemaSql);
    property = Query(path, propertySql);
  }
  EXPECT_EQ(schema, Rows(std::begin(kCreatedSchema), std::end(kCreatedSchema)));
  // The version is inserted as the text '1.1', but the REAL affinity of DBVer turns it into a
  // number, hence "real" at the end of the row.
  EXPECT_EQ(property, Rows{"R|''|''|1.1|real"});
  // "INTGER" still gives the keys integer affinity.
  Exec(path, "INSERT INTO MSMSSP(SP_ID) VALUES('7')");
  // SQLite derives the affinity from the letters INT anywhere in the declared type, which INTGER
  // contains, so the text '7' is stored as the number 7.
  EXPECT_EQ(Query(path, "SELECT typeof(SP_ID) FROM MSMSSP"), Rows{"integer"});
}

// Statement texts as the library sends them (sqlite_master drops the closing ";").
class StatementTrace {
 public:
  explicit StatementTrace(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void* x) {
          // For a statement event the last argument is the unexpanded SQL, so bound values show up
          // as "?" in the expectations. The text is copied because the pointer belongs to SQLite.
          static_cast<Rows*>(ctx)->push_back(static_cast<const char*>(x));
          return 0;
        },
        &sent);
  }
  // Switching the trace off with a zero mask comes before the list is destroyed; otherwise the
  // next statement would write into a dead vector.
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  Rows sent;

 private:
  sqlite3* db_;
};

const char* const kTableTest = "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;";

// Pins the exact texts and their order, down to missing semicolons and trailing spaces. Each
// fixture change runs outside a StatementTrace block, so its own SQL does not appear in the lists.
TEST_F(LibraryFile, StatementTextsAsSent) {
  qxtest::LibPtr q = qxtest::OpenLib(path);
  q->m_db->exec("DROP TABLE PROPERTY; DROP INDEX SP_IDindex;");
  {
    StatementTrace t(q->m_db->handle());
    q->CreateTable(u"PROPERTY", {u"LibType", u"Author", u"LibComment", u"DBVer"}, {3, 3, 3, 2});
    q->CreateIndex(u"MSMSSP", u"SP_ID");
    // The row insert first tests for the table and then wraps itself in a transaction of its own,
    // because none is open here.
    EXPECT_EQ(q->InsertPropertyRow('R'), 0);
    EXPECT_EQ(
        t.sent,
        (Rows{"CREATE TABLE PROPERTY ( 'LibType' TEXT ,'Author' TEXT ,'LibComment' TEXT ,'DBVer' REAL);",
              "CREATE INDEX 'SP_IDindex' ON MSMSSP('SP_ID');", kTableTest, "BEGIN;",
              "INSERT INTO PROPERTY VALUES('R','','','1.1')", "COMMIT;"}));
  }
  q->m_db->exec(
      "DROP TABLE PROPERTY; ALTER TABLE MSMSSP DROP COLUMN MultiColEnergy; ALTER TABLE MSMSSP DROP COLUMN "
      "SpAdductMass; ALTER TABLE MSMSSP DROP COLUMN UsedStructForm;");
  {
    StatementTrace t(q->m_db->handle());
    // Without a PROPERTY table the new table, its row and the three added columns share one
    // transaction. A failure at any of these steps can therefore undo the others;
    // FailedMigrationLeavesNoTrace relies on that.
    EXPECT_EQ(q->addPropTbl_SpTblColumn(q->m_db.get()), 0);
    EXPECT_EQ(
        t.sent,
        (Rows{kTableTest, "BEGIN;",
              "CREATE TABLE PROPERTY ( 'LibType' TEXT ,'Author' TEXT ,'LibComment' TEXT ,'DBVer' REAL);",
              "INSERT INTO PROPERTY VALUES(?,?,?,?);",
              "ALTER TABLE MSMSSP ADD COLUMN UsedStructForm INTEGER DEFAULT(0)",
              "ALTER TABLE MSMSSP ADD COLUMN SpAdductMass REAL DEFAULT(0.0)",
              "ALTER TABLE MSMSSP ADD COLUMN MultiColEnergy TEXT DEFAULT ''", "COMMIT;"}));
  }
  q->m_db->exec("DELETE FROM PROPERTY");
  {
    StatementTrace t(q->m_db->handle());
    // With an empty PROPERTY table the columns are left alone. The second table test, the BEGIN
    // and the literal insert are the sequence that InsertPropertyRow sent above, now with type '1'
    // instead of 'R'.
    EXPECT_EQ(q->addPropTbl_SpTblColumn(q->m_db.get()), 0);
    EXPECT_EQ(t.sent, (Rows{kTableTest, "SELECT count(*) FROM PROPERTY", kTableTest, "BEGIN;",
                            "INSERT INTO PROPERTY VALUES('1','','','1.1')", "COMMIT;"}));
  }
  q->m_db->exec("UPDATE PROPERTY SET DBVer = 1.0; ALTER TABLE MSMSSP DROP COLUMN MultiColEnergy;");
  {
    StatementTrace t(q->m_db->handle());
    std::vector<std::u16string> names;
    std::vector<int32_t> types;
    // Reading the columns of MSMSSP brings an older file up to date first. The ALTER runs by
    // itself, outside a transaction, and the new version is written after it. A cut between the
    // two leaves the column beside the old version, which a later open has to accept.
    q->ReadTableColumns(u"MSMSSP", names, types);
    EXPECT_EQ(names.size(), 66u);
    EXPECT_EQ(t.sent,
              (Rows{kTableTest, "BEGIN;", "select * from PROPERTY", "COMMIT;",
                    "ALTER TABLE MSMSSP ADD COLUMN MultiColEnergy TEXT DEFAULT ''", kTableTest, "BEGIN;",
                    "UPDATE PROPERTY SET LibType = ?, Author = ?, LibComment = ?, DBVer = ?;", "COMMIT;",
                    "SELECT * from MSMSSP "}));
  }
}

TEST_F(LibraryFile, ColumnListsOfACreatedFile) {
  // Another file open on the same object first: creating must not add to its lists.
  std::string other = dir.file("other.vtl");
  qxtest::LibPtr q = qxtest::OpenLib(other);
  ASSERT_EQ(q->OpenDB(path.c_str(), ""), 0);
  EXPECT_EQ(q->m_path, path);
  EXPECT_TRUE(q->m_errText.empty());
  struct Case {
    const char* table;
    // References to the library's own lists, so the cases see their state after the second OpenDB
    // and must not outlive q.
    const std::vector<std::u16string>& names;
    const std::vector<int32_t>& types;
    const std::vector<int32_t>& codes;
  } cases[] = {{"MSMSSP", q->m_spColNames, q->m_spColTypes, kSpCodes},
               {"MSMSPK", q->m_pkColNames, q->m_pkColTypes, kPkCodes},
               {"ATOM", q->m_atColNames, q->m_atColTypes, kAtCodes},
               {"PROPERTY", q->m_propColNames, q->m_propColTypes, kPropCodes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    Rows declared = DeclaredColumns(path, c.table);
    ASSERT_EQ(c.names.size(), declared.size());
    EXPECT_EQ(c.types, c.codes);
    // Indexed by type code. The codes start at 1, so slot 0 is a filler; code 2 for TheoryMW, for
    // instance, gives "TheoryMW|REAL" to match the declaration.
    const char* typeNames[] = {"", "INTGER", "REAL", "TEXT", "BLOB"};
    for (size_t i = 0; i < declared.size(); ++i)
      EXPECT_EQ(Narrow(c.names[i]) + "|" + typeNames[c.types[i]], declared[i]);
  }
}

TEST_F(LibraryFile, OpeningACreatedFileLoadsItsColumnsAndLeavesNoBuffers) {
  Create();
  qxtest::LibPtr q = qxtest::NewLib();
  // The properties that the version test reads are given back at once, however often the file is opened.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(q->OpenDB(path.c_str(), ""), 0);
    // Reading the version goes through a library buffer. A buffer kept per open would make this
    // count grow from round to round.
    EXPECT_EQ(q->BufferCount(), 0u);
    EXPECT_TRUE(q->IsOpenDB());
    EXPECT_TRUE(q->m_errText.empty());
  }
  EXPECT_EQ(ColumnNames(q->m_spColNames).size(), 66u);
  EXPECT_EQ(Narrow(q->m_spColNames[65]), "MultiColEnergy");
  // Empty tables: the built-in type lists.
  EXPECT_EQ(q->m_spColTypes, kSpCodes);
  EXPECT_EQ(q->m_pkColNames.size(), 12u);
  EXPECT_EQ(q->m_pkColTypes, kPkBuiltin);
  EXPECT_EQ(q->m_atColNames.size(), 6u);
  EXPECT_EQ(q->m_atColTypes, kAtCodes);
  // Only creating or migrating a file fills the PROPERTY lists; a plain open leaves them empty.
  // Later tests use this to tell whether a file was made or found.
  EXPECT_TRUE(q->m_propColNames.empty());
  EXPECT_TRUE(q->m_propColTypes.empty());
  // Closes the library before the file is read from outside. The single PROPERTY row then shows
  // that three opens added nothing.
  q.reset();
  EXPECT_EQ(Query(path, "SELECT count(*) FROM PROPERTY"), Rows{"1"});
  EXPECT_EQ(DeclaredColumns(path, "MSMSSP").size(), 66u);
}

// With data present, the codes are the storage classes of the values in the first row, not the
// declared types, and 5 stands for NULL.
TEST_F(LibraryFile, TypeListsComeFromTheFirstRow) {
  Create();
  Exec(path,
       "INSERT INTO MSMSSP(SP_ID, CompName, TheoryMW, ImageData) VALUES(1, 'x', 1.5, x'00');"
       "INSERT INTO MSMSSP(SP_ID, Synonym) VALUES(2, 'later rows do not count');"
       "INSERT INTO MSMSPK(PK_ID, MesuredMass) VALUES('key', 2.5);");
  qxtest::LibPtr q = qxtest::OpenLib(path);
  ASSERT_EQ(q->m_spColTypes.size(), 66u);
  EXPECT_EQ(q->m_spColTypes[0], 1);
  EXPECT_EQ(q->m_spColTypes[1], 3);
  // Synonym is declared TEXT but is NULL in the first row, so its code is 5. The second row has a
  // text there and changes nothing.
  EXPECT_EQ(q->m_spColTypes[2], 5);
  EXPECT_EQ(q->m_spColTypes[3], 2);
  EXPECT_EQ(q->m_spColTypes[18], 4);
  EXPECT_EQ(q->m_spColTypes[65], 5);
  // A first value that is not an integer key: the built-in list stands in, the names stay as read.
  EXPECT_EQ(q->m_pkColTypes, kPkBuiltin);
  EXPECT_EQ(q->m_pkColNames.size(), 12u);
}

TEST_F(LibraryFile, KeyedFileIsUnreadableWithoutItsKey) {
  {
    qxtest::LibPtr q = qxtest::OpenLib(path, "s3cret");
    ASSERT_TRUE(q->IsOpenDB());
  }
  if (Cli()) {
    CliResult r = RunCli(path, "SELECT count(*) FROM sqlite_master;", dir.file("q.sql"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("file is not a database"), std::string::npos) << r.out;
  } else {
    sqlite3* db = nullptr;
    // Opening succeeds even without the key, as SQLite does not read the file until the first
    // statement; the error appears in the query below.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr),
              SQLITE_NOTADB);
    sqlite3_close(db);
  }
  qxtest::LibPtr q = qxtest::NewLib();
  ASSERT_EQ(q->OpenDB(path.c_str(), "s3cret"), 0);
  char type = 0;
  char *author, *comment, *version;
  ASSERT_EQ(q->GetLibraryProperty(&type, &author, &comment, &version), 0);
  EXPECT_EQ(type, 'R');
  EXPECT_STREQ(version, "1.1");
  EXPECT_EQ(q->m_spColNames.size(), 66u);

  // A wrong key is noticed after the library that was open has been given up, so the object ends
  // closed instead of falling back to the earlier connection.
  EXPECT_EQ(q->OpenDB(path.c_str(), "other"), -1);
  EXPECT_FALSE(q->IsOpenDB());
  EXPECT_EQ(q->m_errText, u"26:file is not a database\n");
}

// The three columns dropped here are the last ones, and ALTER TABLE appends in the same order, so
// the migrated table matches a created one by position: UsedStructForm is again column 63, counted
// from 0.
TEST_F(LibraryFile, FileWithoutPropertyIsMigratedInOneStep) {
  Create();
  Exec(path,
       "DROP TABLE PROPERTY;"
       "ALTER TABLE MSMSSP DROP COLUMN MultiColEnergy;"
       "ALTER TABLE MSMSSP DROP COLUMN SpAdductMass;"
       "ALTER TABLE MSMSSP DROP COLUMN UsedStructForm;"
       "INSERT INTO MSMSSP(SP_ID, CompName) VALUES(1, 'old');");
  qxtest::LibPtr q = qxtest::OpenLib(path);
  EXPECT_TRUE(q->m_errText.empty());
  EXPECT_EQ(q->m_propColNames.size(), 4u);
  EXPECT_EQ(q->m_propColTypes, kPropCodes);
  ASSERT_EQ(q->m_spColNames.size(), 66u);
  EXPECT_EQ(Narrow(q->m_spColNames[63]), "UsedStructForm");
  EXPECT_EQ(q->BufferCount(), 0u);
  q.reset();
  // Type '1' marks a migrated library, whereas a created one has 'R'.
  EXPECT_EQ(PropertyRow(path), "1|''|''|1.1|real");
  Rows cols = Query(path, "SELECT name, type, dflt_value FROM pragma_table_info('MSMSSP') WHERE cid >= 63");
  EXPECT_EQ(cols, (Rows{"UsedStructForm|INTEGER|0", "SpAdductMass|REAL|0.0", "MultiColEnergy|TEXT|''"}));
  // The row from before the migration reads the column defaults, so old spectra need no rewriting.
  EXPECT_EQ(Query(path, "SELECT UsedStructForm, SpAdductMass, quote(MultiColEnergy) FROM MSMSSP"),
            Rows{"0|0.0|''"});
}

// In the first case UsedStructForm is still there, so the migration fails after PROPERTY has been
// created and filled. In the second the table "notes" keeps the file from counting as empty, and
// the first ALTER finds no MSMSSP. Either way the schema must end as it began.
TEST_F(LibraryFile, FailedMigrationLeavesNoTrace) {
  struct Case {
    const char* name;
    const char* fixture;  // run on a created file
    std::u16string error;
  } cases[] = {
      {"column already there", "DROP TABLE PROPERTY; ALTER TABLE MSMSSP DROP COLUMN MultiColEnergy;",
       u"1:duplicate column name: UsedStructForm\n"},
      {"another program's table only",
       "DROP TABLE PROPERTY; DROP TABLE MSMSSP; DROP TABLE MSMSPK; DROP TABLE ATOM;"
       "CREATE TABLE notes (x)",
       u"1:no such table: MSMSSP\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    Create();
    Exec(path, c.fixture);
    Rows before = Query(path, "SELECT sql FROM sqlite_master ORDER BY rowid");
    qxtest::LibPtr q = qxtest::NewLib();
    EXPECT_EQ(q->OpenDB(path.c_str(), ""), -1);
    EXPECT_FALSE(q->IsOpenDB());
    EXPECT_EQ(q->m_errText, c.error);
    // The connection object survives this failure although IsOpenDB is false, so a non-null m_db
    // does not mean an open library.
    ASSERT_TRUE(q->m_db);
    // A transaction left open here would keep its lock on the file and hide a missing rollback
    // until the connection closes.
    EXPECT_FALSE(q->m_db->inTransaction());
    q.reset();
    EXPECT_EQ(Query(path, "SELECT sql FROM sqlite_master ORDER BY rowid"), before);
  }
}

// A version below 1.1 counts as old, and so does one that is empty, NULL or not a number. The
// update statement writes all four PROPERTY columns, so type, author and comment have to be
// carried over from the old row.
TEST_F(LibraryFile, OlderVersionGainsMultiColEnergy) {
  struct Case {
    const char* name;
    const char* version;
  } cases[] = {
      {"1.0", "1.0"}, {"1.09", "1.09"}, {"empty text", "''"}, {"no number", "'abc'"}, {"NULL", "NULL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    Create();
    Exec(path, std::string("UPDATE PROPERTY SET LibType = 'Q', Author = 'me', LibComment = 'old', DBVer = ") +
                   c.version + "; ALTER TABLE MSMSSP DROP COLUMN MultiColEnergy;");
    qxtest::LibPtr q = qxtest::OpenLib(path);
    ASSERT_EQ(q->m_spColNames.size(), 66u);
    EXPECT_EQ(Narrow(q->m_spColNames[65]), "MultiColEnergy");
    EXPECT_TRUE(q->m_errText.empty());
    EXPECT_EQ(q->BufferCount(), 0u);
    q.reset();
    EXPECT_EQ(PropertyRow(path), "Q|'me'|'old'|1.1|real");
    EXPECT_EQ(
        Query(path, "SELECT type, dflt_value FROM pragma_table_info('MSMSSP') WHERE name = 'MultiColEnergy'"),
        Rows{"TEXT|''"});
  }
}

// Builds the state between the two steps of the version update: MultiColEnergy is present but the
// version still says 1.0. The column must not be reported as a duplicate here, and the version has
// to be caught up.
TEST_F(LibraryFile, UpdateCutOffBeforeItsVersionIsCompletedOnTheNextOpen) {
  Create();
  Exec(path, "UPDATE PROPERTY SET LibType = 'Q', Author = 'me', LibComment = 'old', DBVer = 1.0");
  qxtest::LibPtr q = qxtest::OpenLib(path);
  EXPECT_TRUE(q->IsOpenDB());
  EXPECT_EQ(q->m_spColNames.size(), 66u);
  EXPECT_EQ(q->m_spColTypes, kSpCodes);
  EXPECT_EQ(q->m_pkColNames.size(), 12u);
  EXPECT_TRUE(q->m_errText.empty());
  q.reset();
  EXPECT_EQ(PropertyRow(path), "Q|'me'|'old'|1.1|real");
  EXPECT_EQ(DeclaredColumns(path, "MSMSSP").size(), 66u);
}

TEST_F(LibraryFile, LockedFileFailsTheVersionUpdateInsteadOfOpeningWithoutColumns) {
  Create();
  Exec(path, "UPDATE PROPERTY SET DBVer = 1.0; ALTER TABLE MSMSSP DROP COLUMN MultiColEnergy;");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock but still lets others read, so the library can open the
  // file and see version 1.0 and fails only when it tries to write.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  qxtest::LibPtr q = qxtest::NewLib();
  EXPECT_EQ(q->OpenDB(path.c_str(), ""), -1);
  EXPECT_FALSE(q->IsOpenDB());
  EXPECT_EQ(q->m_errText, u"5:database is locked\n");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The same object is used again, which shows that the failed open left nothing that blocks a
  // second try.
  ASSERT_EQ(q->OpenDB(path.c_str(), ""), 0);
  EXPECT_EQ(q->m_spColNames.size(), 66u);
  q.reset();
  EXPECT_EQ(PropertyRow(path), "R|''|''|1.1|real");
}

TEST_F(LibraryFile, InterruptedCreationLeavesNoFile) {
  struct Case {
    const char* name;
    unsigned ops;
    bool diskFull;
    std::u16string error;
  } cases[] = {
      {"disk full", qxfault::kWrite, true, u"13:database or disk is full\n"},
      {"failing sync at the commit", qxfault::kSync, false, u"10:disk I/O error\n"},
  };
  qxfault::ScopedFaultVfs vfs;
  qxfault::Plan& plan = qxfault::FilePlan();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LibPtr q = qxtest::NewLib();
    plan.ops = c.ops;
    plan.diskFull = c.diskFull;
    // Armed just before OpenDB and disarmed right after it, so the second open below works on a
    // healthy file system with the same VFS still in place.
    plan.Arm(1, true);
    EXPECT_EQ(q->OpenDB(path.c_str(), ""), -1);
    plan.Disarm();
    // Shows that the fault was really delivered and that the failure is not due to some other
    // cause.
    EXPECT_GT(plan.injected, 0);
    EXPECT_EQ(q->m_errText, c.error);
    EXPECT_FALSE(q->m_db);
    // Both the database and its rollback journal must be gone: a leftover of either would meet the
    // next open under the same name.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    // Without the fault the same name makes a whole library.
    ASSERT_EQ(q->OpenDB(path.c_str(), ""), 0);
    q.reset();
    EXPECT_EQ(Query(path, "SELECT count(*) FROM sqlite_master"),
              Rows{std::to_string(std::size(kCreatedSchema))});
    EXPECT_EQ(PropertyRow(path), "R|''|''|1.1|real");
    std::remove(path.c_str());
  }
}

// The row is added with type '1', as in a migration, and not with the 'R' of a new file.
TEST_F(LibraryFile, EmptyPropertyTableGainsTheDefaultRow) {
  Create();
  Exec(path, "DELETE FROM PROPERTY");
  qxtest::LibPtr q = qxtest::OpenLib(path);
  EXPECT_EQ(q->m_spColNames.size(), 66u);
  q.reset();
  EXPECT_EQ(Query(path, "SELECT count(*) FROM PROPERTY"), Rows{"1"});
  EXPECT_EQ(PropertyRow(path), "1|''|''|1.1|real");
}

// A missing data table is no error: its name list stays empty while the type list falls back to
// the built-in codes. Code that walks both lists must not take one length for the other.
TEST_F(LibraryFile, MissingDataTableOpensWithTheBuiltInTypes) {
  Create();
  Exec(path, "DROP TABLE ATOM");
  qxtest::LibPtr q = qxtest::OpenLib(path);
  EXPECT_TRUE(q->IsOpenDB());
  EXPECT_TRUE(q->m_atColNames.empty());
  EXPECT_EQ(q->m_atColTypes, kAtCodes);
  EXPECT_EQ(q->m_spColNames.size(), 66u);
  EXPECT_TRUE(q->m_errText.empty());
}

TEST_F(LibraryFile, FilesThatCannotBeOpened) {
  std::string garbage = dir.file("garbage.vtl");
  {
    std::ofstream f(garbage);
    // Writes 7168 bytes, well past SQLite's 100-byte header, so the file is rejected for its
    // content and not taken for an empty database.
    for (int i = 0; i < 512; ++i) f << "not a library ";
  }
  struct Case {
    const char* name;
    std::string path;
    std::u16string error;
    bool connection;
  } cases[] = {
      {"folder missing", dir.file("no/such/folder/lib.vtl"), u"14:unable to open database file\n", false},
      {"not a database", garbage, u"26:file is not a database\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LibPtr q = qxtest::NewLib();
    EXPECT_EQ(q->OpenDB(c.path.c_str(), ""), -1);
    EXPECT_FALSE(q->IsOpenDB());
    EXPECT_EQ(q->m_errText, c.error);
    // A missing folder fails in the open itself and leaves no connection. The garbage file opens
    // and fails on the first read, so its connection remains.
    EXPECT_EQ(q->m_db != nullptr, c.connection);
    EXPECT_TRUE(q->m_path.empty());
  }
}

// The null checks come before the current library is closed. That sets these failures apart from a
// wrong key, after which the object is closed.
TEST_F(LibraryFile, NullArgumentsLeaveAnOpenLibraryOpen) {
  qxtest::LibPtr q = qxtest::OpenLib(path);
  EXPECT_EQ(q->OpenDB(nullptr, ""), -1);
  EXPECT_EQ(q->OpenDB(path.c_str(), nullptr), -1);
  EXPECT_TRUE(q->IsOpenDB());
  EXPECT_EQ(q->m_path, path);
  // The library that is open already is closed and opened again.
  EXPECT_EQ(q->OpenDB(path.c_str(), ""), 0);
  EXPECT_TRUE(q->IsOpenDB());
  EXPECT_EQ(q->m_spColNames.size(), 66u);
}

TEST_F(LibraryFile, EmptyPathMeansTheDefaultFileInTheCurrentFolder) {
  std::string cwd = std::filesystem::current_path().string();
  // The working folder belongs to the whole process, so it is put back before the file is checked.
  // The library is closed before that, at the end of the inner block.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    qxtest::LibPtr q = qxtest::OpenLib("");
    EXPECT_EQ(q->m_path, "Drovik.vtl");
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(PropertyRow(dir.file("Drovik.vtl")), "R|''|''|1.1|real");
}

// A file name is a string of bytes: whatever the thread's character set, the library opens the file the host
// named, and no other.
TEST_F(LibraryFile, PathBytesNameTheFileInEveryLocale) {
  struct Case {
    const char* locale;
    const char* folder;  // made beforehand when not empty
    const char* name;
  } cases[] = {
      {"C", "p\xC3\xA9", "lib.vtl"},  // UTF-8 bytes in a process that never set a locale
      {"C", "", "lib\xC3\xA9.vtl"},   {"C", "", "lib\xE9.vtl"},  // not UTF-8
      {"C.UTF-8", "", "lib\xE9.vtl"}, {"C.UTF-8", "", "a\xFF.vtl"},
      {"C.UTF-8", "", "a\xFE.vtl"},   {"C.UTF-8", "p\xC3\xA9", "lib\xC3\xA9.vtl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.folder + "/" + c.name);
    qxtest::ScopedThreadLocale locale(c.locale);
    // A locale that is not installed skips its cases without a message; the cases in the "C"
    // locale still run.
    if (!locale.ok()) continue;
    // A fresh folder per case, so that the directory listing below can demand exactly one file.
    qxtest::TempDir here;
    std::string folder = here.path();
    if (*c.folder) {
      folder += std::string("/") + c.folder;
      ASSERT_TRUE(std::filesystem::create_directory(folder));
    }
    const std::string name = folder + "/" + c.name;
    {
      qxtest::LibPtr q = qxtest::OpenLib(name);
      EXPECT_EQ(q->m_propColNames.size(), 4u);  // created
      S_DATA_SP rec{};
      // addDataSP returns the id given to the spectrum, 1 in an empty library, and a negative
      // status on failure.
      ASSERT_EQ(q->addDataSP(&rec), 1);
    }
    // The one file in the folder carries exactly the host's bytes.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{c.name});
    // Opened again, the existing library is found (the open branch leaves the PROPERTY lists empty) and holds
    // the spectrum added before.
    qxtest::LibPtr q = qxtest::OpenLib(name);
    EXPECT_TRUE(q->m_propColNames.empty());
    EXPECT_EQ(q->m_path, name);
    EXPECT_EQ(q->GetMaxSP_ID(), 1);
  }
}

// Neither 0xFF nor 0xFE is valid in UTF-8. A conversion that replaced such bytes by one substitute
// would make the two names equal, and the second open would then find the first file, with its
// spectrum and a maximum id of 1.
TEST_F(LibraryFile, NamesThatDifferInOneByteAreTwoFiles) {
  qxtest::ScopedThreadLocale locale("C.UTF-8");
  if (!locale.ok()) GTEST_SKIP() << "C.UTF-8 missing";
  const std::string a = dir.file("a\xFF.vtl"), b = dir.file("a\xFE.vtl");
  {
    qxtest::LibPtr q = qxtest::OpenLib(a);
    S_DATA_SP rec{};
    ASSERT_EQ(q->addDataSP(&rec), 1);
  }
  qxtest::LibPtr q = qxtest::OpenLib(b);
  EXPECT_EQ(q->m_propColNames.size(), 4u);  // a new file
  EXPECT_EQ(q->GetMaxSP_ID(), 0);
}

// A file that holds no table at all is made into a library as a missing file is, with the key it is opened
// with. (A creation cut off by a kill leaves such a file once SQLite has rolled it back: the crash suite
// covers that.)
TEST_F(LibraryFile, FileWithoutTablesBecomesALibrary) {
  for (const char* key : {"", "k3y"}) {
    SCOPED_TRACE(*key ? "keyed" : "plain");
    std::remove(path.c_str());
    std::ofstream(path).close();
    qxtest::LibPtr q = qxtest::NewLib();
    ASSERT_EQ(q->OpenDB(path.c_str(), key), 0);
    EXPECT_EQ(q->m_propColNames.size(), 4u);
    EXPECT_EQ(q->m_spColNames.size(), 66u);
    S_DATA_SP rec{};
    EXPECT_EQ(q->addDataSP(&rec), 1);
    char type = 0;
    char *a, *c, *v;
    ASSERT_EQ(q->GetLibraryProperty(&type, &a, &c, &v), 0);
    EXPECT_EQ(type, 'R');
    EXPECT_STREQ(v, "1.1");
    // The check through a plain connection is possible only for the empty key; the keyed file is
    // judged through the library alone.
    if (!*key) {
      q.reset();
      EXPECT_EQ(Query(path, "SELECT count(*) FROM sqlite_master"),
                Rows{std::to_string(std::size(kCreatedSchema))});
    }
  }
}

// On read-only media a file of the current layout opens and reads; an older one, whose update cannot be
// written, does not open at all and leaves no connection behind.
TEST_F(LibraryFile, ReadOnlyMedia) {
  struct Case {
    const char* name;
    const char* fixture;
    int32_t status;
  } cases[] = {
      {"current layout", "", 0},
      {"version 1.0", "UPDATE PROPERTY SET DBVer = 1.0; ALTER TABLE MSMSSP DROP COLUMN MultiColEnergy;", -1},
      {"version 1.0 beside its column", "UPDATE PROPERTY SET DBVer = 1.0;", -1},
      {"no PROPERTY table",
       "DROP TABLE PROPERTY; ALTER TABLE MSMSSP DROP COLUMN MultiColEnergy; ALTER TABLE MSMSSP DROP COLUMN "
       "SpAdductMass; ALTER TABLE MSMSSP DROP COLUMN UsedStructForm;",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    {
      qxtest::LibPtr q = qxtest::OpenLib(path);
      S_DATA_SP rec{};
      std::strcpy(rec.CompName, "kept");
      ASSERT_EQ(q->addDataSP(&rec), 1);
    }
    Exec(path, c.fixture);
    const Rows before = Query(path, "SELECT sql FROM sqlite_master ORDER BY rowid");
    qxfault::ScopedFaultVfs vfs;
    // Set after the fixture has been written, as the creation and the raw SQL need a writable
    // file.
    qxfault::FilePlan().readOnly = true;
    qxtest::LibPtr q = qxtest::NewLib();
    EXPECT_EQ(q->OpenDB(path.c_str(), ""), c.status);
    if (c.status == 0) {
      S_DATA_SP rec{};
      rec.SP_ID = 1;
      ASSERT_EQ(q->GetDataSP(&rec), 0);
      EXPECT_STREQ(rec.CompName, "kept");
      // Reading works, but the insert reaches SQLite and is refused there with code 8, which the
      // library reports as -3.
      EXPECT_EQ(q->addDataSP(&rec), -3);
      EXPECT_EQ(q->m_errText, u"8:attempt to write a readonly database\n");
    } else {
      EXPECT_FALSE(q->IsOpenDB());
      // No connection is kept here, unlike after the failed migrations above, where m_db stays
      // set.
      EXPECT_FALSE(q->m_db);
      EXPECT_EQ(q->m_errText, u"8:attempt to write a readonly database\n");
    }
    q.reset();
    // Taken back while the substitute VFS is still installed, because Query opens for writing and
    // the next round creates a new file.
    qxfault::FilePlan().readOnly = false;
    EXPECT_EQ(Query(path, "SELECT sql FROM sqlite_master ORDER BY rowid"), before);
  }
}

TEST_F(LibraryFile, CreateTableAndIndexRecordRefusalsAndGoOn) {
  qxtest::LibPtr q = qxtest::OpenLib(path);
  q->CreateTable(u"MSMSSP", {u"SP_ID"}, {1});
  EXPECT_EQ(q->m_errText, u"1:table MSMSSP already exists\n");
  // The name and code are appended before or despite the refusal: 66 columns plus the one passed
  // here make 67. The lists therefore follow the calls, not the file.
  EXPECT_EQ(q->m_spColNames.size(), 67u);
  EXPECT_EQ(q->m_spColTypes.size(), 67u);
  q->CreateIndex(u"MSMSSP", u"SP_ID");
  // The new error replaces the earlier one; the texts do not pile up.
  EXPECT_EQ(q->m_errText, u"1:index SP_IDindex already exists\n");
  // Codes outside the schema: 0 declares no type, 5 "BOOL", 6 "TEXT".
  q->ClearLastError();
  q->CreateTable(u"T", {u"a", u"b", u"c"}, {0, 5, 6});
  EXPECT_TRUE(q->m_errText.empty());
  q.reset();
  EXPECT_EQ(Query(path, "SELECT sql FROM sqlite_master WHERE name = 'T'"),
            Rows{"CREATE TABLE T ( 'a'  ,'b' BOOL ,'c' TEXT)"});

  qxtest::LibPtr closed = qxtest::NewLib();
  closed->m_errText = u"kept";
  closed->CreateTable(u"MSMSSP", {u"SP_ID"}, {1});
  closed->CreateIndex(u"MSMSSP", u"SP_ID");
  EXPECT_TRUE(closed->m_spColNames.empty());
  EXPECT_EQ(closed->m_errText, u"kept");
}

TEST_F(LibraryFile, InsertPropertyRowStatuses) {
  qxtest::LibPtr closed = qxtest::NewLib();
  // The statuses run: -2 for no open library, -1 for a missing table, -3 for an error from the
  // database, and 0 for success.
  EXPECT_EQ(closed->InsertPropertyRow('R'), -2);

  qxtest::LibPtr q = qxtest::OpenLib(path);
  q->m_db->exec("DROP TABLE PROPERTY");
  EXPECT_EQ(q->InsertPropertyRow('R'), -1);
  EXPECT_EQ(q->m_errText, u"error : not exist PROPERTY table\n");
  q->m_db->exec("CREATE TABLE PROPERTY (LibType TEXT, Author TEXT, LibComment TEXT)");
  EXPECT_EQ(q->InsertPropertyRow('R'), -3);
  EXPECT_EQ(q->m_errText, u"1:table PROPERTY has 3 columns but 4 values were supplied\n");
  EXPECT_FALSE(q->m_db->inTransaction());

  // Within a transaction of its caller the row joins it, and its caller ends it, also after a failure.
  q->m_db->begin();
  EXPECT_EQ(q->InsertPropertyRow('R'), -3);
  EXPECT_EQ(q->m_errText, u"1:table PROPERTY has 3 columns but 4 values were supplied\n");
  EXPECT_TRUE(q->m_db->inTransaction());
  q->m_db->rollback();
  q->m_db->exec(
      "DROP TABLE PROPERTY; CREATE TABLE PROPERTY (LibType TEXT, Author TEXT, LibComment TEXT, DBVer REAL)");
  q->m_db->begin();
  EXPECT_EQ(q->InsertPropertyRow('R'), 0);
  // A successful call also clears the text that the failure before it had left.
  EXPECT_TRUE(q->m_errText.empty());
  EXPECT_TRUE(q->m_db->inTransaction());
  q->m_db->rollback();
  // The row disappears with the caller's rollback, which proves that the call did not commit on
  // its own.
  EXPECT_EQ(q->m_db->execScalar(u"SELECT count(*) FROM PROPERTY"), 0);
}

// Keeps a newly created library open for the whole test. As a member of the derived class, q is
// destroyed before the folder in the base class, so the file is closed first.
class LibraryProperties : public LibraryFile {
 protected:
  void SetUp() override {
    q = qxtest::OpenLib(path);
    ASSERT_TRUE(q->IsOpenDB());
  }
  struct Props {
    int32_t status;
    char type;
    std::string author, comment, version;
  };
  // Copies the three texts before the buffer goes back. The type is preset to '#', a value the
  // tests never store, so one that was not written stands out.
  Props Get() {
    Props p{0, '#', {}, {}, {}};
    char *a = nullptr, *c = nullptr, *v = nullptr;
    p.status = q->GetLibraryProperty(&p.type, &a, &c, &v);
    if (p.status == 0) {
      p.author = a;
      p.comment = c;
      p.version = v;
      // One block: author, comment and version follow each other.
      EXPECT_EQ(c, a + p.author.size() + 1);
      EXPECT_EQ(v, c + p.comment.size() + 1);
      q->Release(a);
    }
    return p;
  }
  qxtest::LibPtr q;
};

TEST_F(LibraryProperties, NewFileAndTheBufferGoesBack) {
  char type = 0;
  char *a, *c, *v;
  ASSERT_EQ(q->GetLibraryProperty(&type, &a, &c, &v), 0);
  EXPECT_EQ(type, 'R');
  EXPECT_STREQ(a, "");
  EXPECT_STREQ(c, "");
  EXPECT_STREQ(v, "1.1");
  EXPECT_EQ(q->BufferCount(), 1u);
  q->Release(a);
  EXPECT_EQ(q->BufferCount(), 0u);
}

// Order of the checks: a closed library gives -2 and a missing out-pointer -4, both leaving the
// error text alone. Only then is the table looked for, and its absence gives -1 and sets the text.
TEST_F(LibraryProperties, ChecksComeFirst) {
  qxtest::LibPtr closed = qxtest::NewLib();
  closed->m_errText = u"kept";
  char type, *a, *c, *v;
  EXPECT_EQ(closed->GetLibraryProperty(&type, &a, &c, &v), -2);
  EXPECT_EQ(closed->SetLibraryProperty('X', "a", "c", "1.1"), -2);
  EXPECT_EQ(closed->m_errText, u"kept");

  // Nothing is written through a missing out-pointer.
  q->m_errText = u"kept";
  EXPECT_EQ(q->GetLibraryProperty(nullptr, &a, &c, &v), -4);
  EXPECT_EQ(q->GetLibraryProperty(&type, nullptr, &c, &v), -4);
  EXPECT_EQ(q->GetLibraryProperty(&type, &a, nullptr, &v), -4);
  EXPECT_EQ(q->GetLibraryProperty(&type, &a, &c, nullptr), -4);
  EXPECT_EQ(q->m_errText, u"kept");
  EXPECT_EQ(q->BufferCount(), 0u);

  q->m_db->exec("DROP TABLE PROPERTY");
  EXPECT_EQ(q->GetLibraryProperty(&type, &a, &c, &v), -1);
  EXPECT_EQ(q->m_errText, u"error : not exist PROPERTY table\n");
  q->ClearLastError();
  EXPECT_EQ(q->SetLibraryProperty('X', "a", "c", "1.1"), -1);
  EXPECT_EQ(q->m_errText, u"error : not exist PROPERTY table\n");
}

// The texts are stored as data whatever quotes or SQL they contain. For the version, the REAL
// column turns "2.5" into a number and leaves "v1.x" as text, yet both read back as they were
// given.
TEST_F(LibraryProperties, CallerTextsRoundTripUnchanged) {
  struct Case {
    const char* name;
    char type;
    const char* author;
    const char* comment;
    const char* version;
    Props expect;
    const char* stored;  // LibType, Author, LibComment, DBVer and its storage class as the file holds them
  } cases[] = {
      {"quotes and semicolons",
       'X',
       "O'Brien \"the\"; DROP TABLE MSMSSP; --",
       "a','b');--",
       "1.1",
       {0, 'X', "O'Brien \"the\"; DROP TABLE MSMSSP; --", "a','b');--", "1.1"},
       "X|O'Brien \"the\"; DROP TABLE MSMSSP; --|a','b');--|1.1|real"},
      {"NULL texts and NUL type", '\0', nullptr, nullptr, nullptr, {0, '\0', "", "", ""}, "||||text"},
      {"version that is no number", 'L', "x", "y", "v1.x", {0, 'L', "x", "y", "v1.x"}, "L|x|y|v1.x|text"},
      {"other number", 'L', "x", "y", "2.5", {0, 'L', "x", "y", "2.5"}, "L|x|y|2.5|real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(q->SetLibraryProperty(c.type, c.author, c.comment, c.version), 0);
    EXPECT_TRUE(q->m_errText.empty());
    Props p = Get();
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.type, c.expect.type);
    EXPECT_EQ(p.author, c.expect.author);
    EXPECT_EQ(p.comment, c.expect.comment);
    EXPECT_EQ(p.version, c.expect.version);
    // Read over a second connection while the library is open, so the change must have been
    // committed. For null arguments the row "||||text" shows four empty fields, and the storage
    // class tells that the version is an empty text, not NULL.
    EXPECT_EQ(Query(path, "SELECT LibType, Author, LibComment, DBVer, typeof(DBVer) FROM PROPERTY"),
              Rows{c.stored});
  }
  // The DROP TABLE inside the author text was not run.
  EXPECT_TRUE(q->m_db->tableExists(u"MSMSSP"));
}

// No row is not an error in either direction: reading gives status 0, a NUL type and empty texts,
// while writing gives 0 and adds nothing, because it updates and never inserts.
TEST_F(LibraryProperties, RowsOtherThanOne) {
  q->m_db->exec("DELETE FROM PROPERTY");
  Props p = Get();
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.type, '\0');
  EXPECT_EQ(p.author + p.comment + p.version, "");
  EXPECT_EQ(q->SetLibraryProperty('X', "a", "c", "1.1"), 0);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM PROPERTY"), Rows{"0"});

  // Several rows: the first is read, every one is updated; of a longer type text only the first character
  // counts.
  q->m_db->exec(
      "INSERT INTO PROPERTY VALUES('XYZ', 'first', '', 1.1); INSERT INTO PROPERTY VALUES('Q', 'second', '', "
      "1.0)");
  p = Get();
  EXPECT_EQ(p.type, 'X');
  EXPECT_EQ(p.author, "first");
  EXPECT_EQ(q->SetLibraryProperty('B', "both", "", "1.1"), 0);
  EXPECT_EQ(Query(path, "SELECT LibType, Author FROM PROPERTY"), (Rows{"B|both", "B|both"}));
}

TEST_F(LibraryProperties, DatabaseErrorsRollBack) {
  // Fewer than four columns: the column check of the access layer fails the read.
  q->m_db->exec("DROP TABLE PROPERTY; CREATE TABLE PROPERTY (LibType TEXT, Author TEXT)");
  q->m_db->exec("INSERT INTO PROPERTY VALUES('R', 'a')");
  Props p = Get();
  // The failure comes while the row is being read, so this also checks that no buffer and no open
  // transaction stay behind.
  EXPECT_EQ(p.status, -3);
  EXPECT_EQ(q->m_errText, u"1000:Invalid column index.\n");
  EXPECT_FALSE(q->m_db->inTransaction());
  EXPECT_EQ(q->BufferCount(), 0u);

  q->m_db->exec(
      "DROP TABLE PROPERTY; CREATE TABLE PROPERTY (LibType TEXT, Author TEXT, LibComment TEXT, DBVer REAL);"
      "INSERT INTO PROPERTY VALUES('R', 'kept', '', 1.1);"
      "CREATE TRIGGER refuse BEFORE UPDATE ON PROPERTY BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The trigger aborts the update with SQLite's constraint code 19 and its own message, a failure
  // in the middle of the library's transaction.
  EXPECT_EQ(q->SetLibraryProperty('X', "changed", "", "1.1"), -3);
  EXPECT_EQ(q->m_errText, u"19:refused\n");
  EXPECT_FALSE(q->m_db->inTransaction());
  EXPECT_EQ(Query(path, "SELECT LibType, Author FROM PROPERTY"), Rows{"R|kept"});
}

// The bytes D6 D0 are one character in GBK. They are converted to Unicode on the way in and back
// on the way out, so the same locale has to be in force for both calls.
TEST_F(LibraryProperties, TextsFollowTheThreadsCharacterSet) {
  qxtest::ScopedThreadLocale gbk("zh_CN.GBK");
  if (!gbk.ok()) GTEST_SKIP() << "zh_CN.GBK missing";
  ASSERT_EQ(q->SetLibraryProperty('G', "\xD6\xD0", "a\xD6\xD0", "1.1"), 0);
  Props p = Get();
  EXPECT_EQ(p.author, "\xD6\xD0");
  EXPECT_EQ(p.comment, "a\xD6\xD0");
  // The file holds the characters, not the bytes.
  EXPECT_EQ(Query(path, "SELECT Author FROM PROPERTY"), Rows{"\xE4\xB8\xAD"});
}

}  // namespace
