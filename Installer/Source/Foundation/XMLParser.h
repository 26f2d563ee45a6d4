// XMLParser: the installer's event-driven XML reader. It owns one expat parser, turns expat's
// callbacks into five events that each return an InstallerStatus, keeps the worst of those statuses
// (and of the loaders' open steps), and loads a document from memory, from a file on disk or from a
// file inside an archive. Subclasses decide what the elements mean.
//
// Names and texts arrive in UTF-8 with entities resolved and line ends normalised. No other expat
// handler is registered: no external entity is ever loaded. An event's error does not stop the parse.
// Files are read in chunks of 128 KiB straight into expat's buffer.
//
// Documents come from install media and patch archives: an attribute value or a run of text above
// kMaxItemSize, or a piece of markup (a tag with its attributes, a comment, a declaration) above
// kMaxMarkupSize, ends the parse with an error as soon as the parser meets it, between chunks while the
// item is still unfinished, so such an item is never buffered whole nor scanned again and again.
//
// worst is never reset: each load reports at least the worst status of the loads before it. An expat,
// size, item-size or read error is returned at once and does not enter worst.
#pragma once

#include <expat.h>

#include <cstdint>

#include "Kestrune/Vekka/SFile/SFile.h"
#include "Status/InstallerStatus.h"

class IOUnit;

class XMLParser {
 public:
  static constexpr uint32_t kChunkSize = 131072;
  static constexpr uint32_t kMaxItemSize = 1u << 20;
  static constexpr uint32_t kMaxMarkupSize = kMaxItemSize + 65536;

  XMLParser();
  virtual ~XMLParser();

  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // Once per document, before its first byte is parsed.
  virtual InstallerStatus StartDocument() = 0;
  // attributes: name and value alternating, ended by a null pointer.
  virtual InstallerStatus StartElement(const char* name, const char** attributes) = 0;
  // One run of text may arrive as several calls; the text is not terminated.
  virtual InstallerStatus CharacterData(const char* text, int32_t length) = 0;
  virtual InstallerStatus EndElement(const char* name) = 0;
  // After the last byte was parsed without an expat error.
  virtual InstallerStatus EndDocument() = 0;

  // Parses length bytes of data in one call.
  InstallerStatus LoadXMLFromMemory(const char* data, int32_t length);
  // Parses the file on disk at path.
  InstallerStatus LoadXMLFromFile(const char* path);
  // Parses the file of that name inside the archive.
  InstallerStatus LoadXMLFromArchive(ArchiveHandle archive, const char* name);
  // The chunked parse of an open file from its current position; name is used in messages.
  InstallerStatus InternalLoad(IOUnit* handle, const char* name);

  const InstallerStatus& GetWorstStatus() const { return worst_; }
  // expat's current line, counted from 1.
  uint32_t GetCurrentLineNumber() const;

 protected:
  // Merges status into worst by the keep-the-worst rule.
  void MergeStatus(const InstallerStatus& status);

  InstallerStatus worst_;
  XML_Parser parser_ = nullptr;

 private:
  void PrepareDocument();
  InstallerStatus FinishDocument();
  // After a parse call on length more bytes: the error of an item that is too large or of expat
  // (messages name the method where and the document name, when there is one), else success.
  InstallerStatus CheckParsed(XML_Status parsed, uint32_t length, bool last, const char* where, const char* name);
  // Ends the parse from inside a handler: an item is too large.
  void RefuseTooLarge();

  static void OnStartElement(void* userData, const XML_Char* name, const XML_Char** attributes);
  static void OnEndElement(void* userData, const XML_Char* name);
  static void OnCharacterData(void* userData, const XML_Char* text, int length);

  uint64_t fed_ = 0;      // bytes given to expat in this document
  uint64_t textRun_ = 0;  // bytes of the current run of text
  bool tooLarge_ = false;
};
