// Writes the seeds of fuzz_symbol_table_xml and fuzz_text_reader into the two folders given as
// arguments, with the symbol table's own writer (SymbolTable::Dump through a LineWriter). Built with
// the fuzz targets.
#include <cstdio>
#include <string>

#include "Foundation/LineWriter.h"
#include "Foundation/SymbolTable.h"

namespace {

// The first byte of a seed selects the root element (and the clear-first flag) or the read script.
bool WriteSeed(const std::string& path, char first, const std::string& head, const SymbolTable& table,
               const std::string& tail) {
  LineWriter writer;
  if (writer.Create(path.c_str()).IsError()) return false;
  writer.Write(std::string(1, first));
  writer.Write(head);
  table.Dump(writer);
  writer.Write(tail);
  return !writer.Close().IsError();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s XML-SEED-FOLDER TEXT-SEED-FOLDER\n", argv[0]);
    return 2;
  }
  const std::string xml = argv[1];
  const std::string text = argv[2];

  SymbolTable messages;
  messages.Define("ContactTechSupport", "Please contact technical support.");
  messages.Define("CouldntOpenFile%s", "Could not open \"%s\".");
  messages.Define("Error%dOpening%s", "Error %d opening <%s> & more");
  messages.Define("%.1fMB", "%.1f MB");
  messages.Define("Pretty_disc", "the %s disc");
  SymbolTable product;
  product.Define("DisplayProductName", "The Game");
  product.Define("RequiredSpace", "1000000");
  product.Define("MacOS_InstallerData", "Installer Data\\data.vka");

  bool ok = WriteSeed(xml + "/localization", '\x80', "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<localization>\r\n",
                      messages, "</localization>\r\n");
  ok &= WriteSeed(xml + "/product_data", '\x01', "<product_data>\r\n", product, "</product_data>\r\n");
  ok &= WriteSeed(xml + "/wrapped", '\x00', "<w><localization>\r\n", messages, "</localization></w>\r\n");
  ok &= WriteSeed(text + "/table_block", '\x00', "# a comment\r\n", messages, "lonely\r\n\tindented  value \n");
  ok &= WriteSeed(text + "/mixed_script", '\x1b', "", product, "a\rb\n\rc\0d");
  return ok ? 0 : 1;
}
