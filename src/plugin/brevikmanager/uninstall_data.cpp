/*
 * Loads the legacy uninstaller's XML record into plain structs, changes some of its paths in
 * memory, and serializes the structs back over the same file. Read and Write are mirror images
 * that meet only in SUF70UninstallData, so an element that just one of them handles is lost or
 * comes out empty after a rewrite. updateUninstallXML drives both and replaces the file as its
 * last step, so each earlier failure leaves the disk untouched.
 */
#include "plugin/brevikmanager/uninstall_data.hpp"

#include <pugixml.hpp>

#include <sstream>
#include <vector>

#include "base/winpath/winpath.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

namespace fendrel::brevikmanager {
namespace {

// The record SUF70UninstallData, in the order its elements are written.
struct UninstallFile {
  // Read fills these by position, and since all are strings, a changed order would compile and
  // silently swap values. Flags stay text too, so they are written back with the spelling they
  // were read with.
  std::string Filename, DecrementUsageCount, UnregisterCOM, UnregisterFont, FontDesc, BackupFile;
};
struct SessionVar {
  std::string Name, Value;
};
struct SUF70UninstallData {
  std::string DataFilePath;
  std::string EXELocation;
  std::string AppShortcutFolderPath;
  std::string UninstallReverseOrder;
  std::vector<UninstallFile> UninstallFiles;
  std::vector<std::string> UninstallSupportFiles;
  std::vector<SessionVar> SessionVars;
};

// A missing element, or a null root, yields empty strings and empty lists rather than an error;
// updateUninstallXML relies on that and tests the required fields afterwards.
SUF70UninstallData Read(const pugi::xml_node& root) {
  SUF70UninstallData data;
  data.DataFilePath = root.child_value("DataFilePath");
  data.EXELocation = root.child_value("EXELocation");
  data.AppShortcutFolderPath = root.child_value("AppShortcutFolderPath");
  data.UninstallReverseOrder = root.child_value("UninstallReverseOrder");
  // The file list is carried through as read: updateUninstallXML changes no entry of it.
  for (const auto& file : root.child("UninstallFiles").children("File")) {
    data.UninstallFiles.push_back(
        {file.child_value("Filename"), file.child_value("DecrementUsageCount"),
         file.child_value("UnregisterCOM"), file.child_value("UnregisterFont"),
         file.child_value("FontDesc"), file.child_value("BackupFile")});
  }
  // Here each Filename element is itself the entry, so its own text is taken, not that of a child.
  for (const auto& name : root.child("UninstallSupportFiles").children("Filename")) {
    data.UninstallSupportFiles.emplace_back(name.child_value());
  }
  for (const auto& var : root.child("SessionVars").children("Var")) {
    data.SessionVars.push_back({var.child_value("Name"), var.child_value("Value")});
  }
  return data;
}

// The element is appended even for an empty value, so one that was absent from the input is
// present and empty in the output.
void Text(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text().set(value.c_str());
}

// The order of the append calls is the order of the elements in the file.
std::string Write(const SUF70UninstallData& data) {
  pugi::xml_document document;
  auto root = document.append_child("SUF70UninstallData");
  Text(root, "DataFilePath", data.DataFilePath);
  Text(root, "EXELocation", data.EXELocation);
  Text(root, "AppShortcutFolderPath", data.AppShortcutFolderPath);
  Text(root, "UninstallReverseOrder", data.UninstallReverseOrder);
  auto files = root.append_child("UninstallFiles");
  for (const auto& file : data.UninstallFiles) {
    auto node = files.append_child("File");
    Text(node, "Filename", file.Filename);
    Text(node, "DecrementUsageCount", file.DecrementUsageCount);
    Text(node, "UnregisterCOM", file.UnregisterCOM);
    Text(node, "UnregisterFont", file.UnregisterFont);
    Text(node, "FontDesc", file.FontDesc);
    Text(node, "BackupFile", file.BackupFile);
  }
  auto support = root.append_child("UninstallSupportFiles");
  for (const auto& name : data.UninstallSupportFiles) Text(support, "Filename", name);
  auto vars = root.append_child("SessionVars");
  for (const auto& var : data.SessionVars) {
    auto node = vars.append_child("Var");
    Text(node, "Name", var.Name);
    Text(node, "Value", var.Value);
  }
  std::ostringstream out;
  // Without format_no_empty_element_tags an empty field would be written as a self-closing tag
  // instead of an opening and a closing one.
  document.save(
      out, " ",
      pugi::format_indent | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
      pugi::encoding_utf8);
  return std::move(out).str();
}

}  // namespace

Result<> updateUninstallXML(logger::Log& log, std::string_view txn, const std::string& folder) {
  const std::string uninstall = folder + "\\Uninstall";
  const std::string path = uninstall + "\\uninstall.xml";
  log.Debug(txn, "FilePath: {}", path);
  auto host = platform::HostPath(path);
  // A path that cannot be mapped to the host is turned into a failed read, so both failures leave
  // through the one check below.
  auto text = host ? platform::ReadWholeFile(platform::PathText(*host))
                   : Result<std::string>(Fail(host.error()));
  if (!text) return Fail(MakeError("Error opening xml file {}", text.error()));
  // Written back from what was read, a file read only in part would lose the
  // rest of its file list, and a later uninstall would leave files behind.
  pugi::xml_document document;
  // The input's encoding is detected, while Write puts out UTF-8 whatever was read.
  const auto parsed =
      document.load_buffer(text->data(), text->size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) {
    return Fail(MakeError("Error reading xml file {}: {} at offset {}", path, parsed.description(),
                          parsed.offset));
  }
  SUF70UninstallData data = Read(document.child("SUF70UninstallData"));
  // This also stops a well-formed document with a different root element: its record reads as
  // empty, and writing that back would wipe the file's content.
  if (data.EXELocation.empty()) return Fail(Error("Error exe location not found"));
  data.EXELocation = uninstall + "\\uninstall.exe";
  log.Debug(txn, "Uninstallation exe location : {}", data.EXELocation);
  if (data.DataFilePath.empty()) return Fail(Error("Error DataFilePath not found"));
  data.DataFilePath = uninstall + "\\uninstall.dat";
  log.Debug(txn, "Uninstallation data filepath : {}", data.DataFilePath);
  const std::string drive = winpath::VolumeName(folder);
  // Names are matched exactly, case included. Other variables keep their values, and one the file
  // lacks is not added. With folder D:\Agent, %UninstallPath% becomes D:\Agent\Uninstall and
  // %VOVARUPath% becomes D:\Agent.
  for (auto& var : data.SessionVars) {
    if (var.Name == "%UninstallPath%") {
      var.Value = uninstall;
    } else if (var.Name == "%VOVARUPath%") {
      var.Value = folder;
    } else if (var.Name == "%SourceDrive%" || var.Name == "%AppDrive%" ||
               var.Name == "%SystemDrive%") {
      var.Value = drive;
    }
  }
  // Only the last path component survives: with folder D:\Agent, C:\Old\Uninstall\a.dll becomes
  // D:\Agent\Uninstall\a.dll. Running the update again on its own output therefore changes
  // nothing.
  for (auto& name : data.UninstallSupportFiles) {
    name = uninstall + "\\" + winpath::Base(name);
    log.Debug(txn, "Uninstallation support filename : {}", name);
  }
  // host holds a value here, because a failed one would have made text fail above.
  if (auto written = platform::ReplaceFile(platform::PathText(*host), Write(data)); !written) {
    return Fail(MakeError("Error writing to xml file {}", written.error()));
  }
  return {};
}

}  // namespace fendrel::brevikmanager
