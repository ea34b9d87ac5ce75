/*
 * Renders the list page and the viewer page as HTML through ctemplate. parse() compiles each
 * embedded .html file and refuses a set without index.html or go.html, which is why index() and
 * go() use their lookups without checking them. Both fill a fresh dictionary per call and share
 * only the parsed templates. Values go in as they are, so escaping is up to the templates.
 */
#include "backend/qarnpprof/detail/pages.hpp"

#include <ctemplate/template.h>
#include <ctemplate/template_dictionary.h>

namespace qarn::qarnpprof::detail {
namespace {

// One section of the list page: a title and its groups of rows (one group per application).
void add_group(ctemplate::TemplateDictionary& section, const std::string* app_id, const std::vector<SockItem>& items) {
  auto* group = section.AddSectionDictionary("Group");
  // ctemplate leaves out a section that no dictionary was added for, so a null app_id means no
  // application heading. An application with no items still gets its group and heading.
  if (app_id) group->AddSectionDictionary("App")->SetValue("AppId", *app_id);
  for (const auto& item : items) {
    auto* row = group->AddSectionDictionary("Sock");
    row->SetValue("SockName", item.SockName);
    row->SetValue("SockUrl", item.SockUrl);
    // Passed with its length, since a string_view need not end in a NUL.
    for (std::string_view kind : kProfileKinds)
      row->AddSectionDictionary("Kind")->SetValue("Name", ctemplate::TemplateString(kind.data(), kind.size()));
  }
}

ctemplate::TemplateDictionary* add_section(ctemplate::TemplateDictionary& page, const char* title) {
  auto* section = page.AddSectionDictionary("Section");
  section->SetValue("Title", title);
  return section;
}

}  // namespace

Pages::Pages(Pages&&) noexcept = default;
Pages& Pages::operator=(Pages&&) noexcept = default;
Pages::~Pages() = default;

Result<Pages> Pages::parse(std::span<const EmbeddedFile> files) {
  Pages pages;
  for (const auto& file : files) {
    if (!file.name.ends_with(".html")) continue;
    std::unique_ptr<ctemplate::Template> t(
        ctemplate::Template::StringToTemplate(file.content.data(), file.content.size(), ctemplate::DO_NOT_STRIP));
    // Bad syntax can come back as a null pointer or as a template in an error state; both stop the
    // parse, named by file.
    if (!t || t->state() != ctemplate::TS_READY) return fail("template: " + std::string(file.name) + ": does not parse");
    pages.templates_.emplace(std::string(file.name), std::move(t));
  }
  for (const char* needed : {"index.html", "go.html"})
    if (!pages.templates_.contains(std::string_view(needed)))
      return fail("template: no template \"" + std::string(needed) + "\"");
  return pages;
}

Result<std::string> Pages::index(const PprofExport& list) const {
  ctemplate::TemplateDictionary page("index.html");
  add_group(*add_section(page, "Qarnos"), nullptr, list.SysSocks);
  add_group(*add_section(page, "Baseos"), nullptr, list.BaseOsSocks);
  auto* apps = add_section(page, "Qarnapp");
  for (const auto& [id, items] : list.AppSocks) add_group(*apps, &id, items);
  std::string out;
  if (!templates_.find("index.html")->second->Expand(&out, &page)) return fail("template: index.html: cannot expand");
  return out;
}

Result<std::string> Pages::go(std::string_view uuid) const {
  ctemplate::TemplateDictionary page("go.html");
  page.SetValue("uuid", ctemplate::TemplateString(uuid.data(), uuid.size()));
  std::string out;
  if (!templates_.find("go.html")->second->Expand(&out, &page)) return fail("template: go.html: cannot expand");
  return out;
}

}  // namespace qarn::qarnpprof::detail
