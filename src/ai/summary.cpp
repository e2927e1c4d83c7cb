/*
 * Builds and sends the request that asks the model service to summarize one item. ai_summarize
 * checks the key and calls build_ai_request. That request holds the system prompt and one user
 * message, whose content_blocks carry either capped text or a base64 file plus the item header. It
 * is sent with redirects off and a cap on the body size, and read_ai_answer turns the reply into
 * an AiResult. The AiInput is consumed by move.
 */
#include "ai/summary.hpp"

#include "ai/endpoints.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "text/base64.hpp"
#include "net/http_client.hpp"
#include "text/regex.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

// Both limits count characters through count_chars and cut_chars, not bytes. The second caps the
// software-read text sent next to a PDF.
constexpr std::size_t MATERIAL_LIMIT = 60000;
constexpr std::size_t SIDE_TEXT_LIMIT = 20000;
// The answer holds at most 8000 tokens of text; anything near this is not an answer.
constexpr std::uint64_t ANSWER_MAX_BYTES = 16ull << 20;
constexpr const char* FILE_ATTACHED =
    "\nThe file is attached. Read it fully and fill every field, including text_excerpt.";

// Text that is not valid UTF-8 is converted lossily, so the request body serializes as valid
// UTF-8.
std::string valid_text(std::string text) {
  if (!is_valid_utf8(text)) return lossy_utf8(text);
  return text;
}

Json text_block(std::string text) {
  Json b = Json::object();
  b["type"] = "text";
  b["text"] = std::move(text);
  return b;
}

Json file_block(const char* type, std::string media_type, std::string data) {
  Json source = Json::object();
  source["type"] = "base64";
  source["media_type"] = std::move(media_type);
  source["data"] = std::move(data);
  Json b = Json::object();
  b["type"] = type;
  b["source"] = std::move(source);
  return b;
}

// A read failure becomes "Could not read the file: " followed by its message.
Result<std::string> file_base64(const std::filesystem::path& path) {
  auto bytes = read_file_plain_error(path);
  if (!bytes) return fail("Could not read the file: " + bytes.error().message);
  return base64_encode(*bytes);
}

Result<Json> content_blocks(const std::string& header, AiInput input) {
  Json content = Json::array();
  if (auto* t = std::get_if<AiInput::Text>(&input.value)) {
    const std::string text = valid_text(std::move(t->text));
    std::string note;
    // The note appears only when the text is over the limit: a text of 75000 characters sends its
    // first 60000 with the note.
    if (count_chars(text) > MATERIAL_LIMIT) {
      note = " (the first " + std::to_string(MATERIAL_LIMIT) + " characters of a longer text)";
    }
    // The material is fenced by <<< and >>> lines after the header.
    std::string block = header + "\nMaterial" + note + ":\n<<<\n";
    block += cut_chars(text, MATERIAL_LIMIT);
    block += "\n>>>";
    content.push_back(text_block(std::move(block)));
  } else if (auto* p = std::get_if<AiInput::Pdf>(&input.value)) {
    auto data = file_base64(p->path);
    if (!data) return std::unexpected(data.error());
    // The file block goes before the text block that describes it.
    content.push_back(file_block("document", "application/pdf", std::move(*data)));
    std::string block = header + FILE_ATTACHED;
    // Side text is added only when present, cut after the lossy conversion.
    if (!p->text.empty()) {
      block += "\nText read from the file by software (may be partial):\n";
      block += cut_chars(valid_text(std::move(p->text)), SIDE_TEXT_LIMIT);
    }
    content.push_back(text_block(std::move(block)));
  } else {
    // Input that is neither text nor a PDF is handled as an image, with its own mime type as the
    // media type.
    auto& img = std::get<AiInput::Image>(input.value);
    auto data = file_base64(img.path);
    if (!data) return std::unexpected(data.error());
    content.push_back(file_block("image", std::move(img.mime), std::move(*data)));
    content.push_back(text_block(header + FILE_ATTACHED));
  }
  return content;
}

}  // namespace

const std::string& system_prompt() {
  // The prompt is built once on first use, by thread-safe static initialization. Its lines are
  // joined with newlines and it has no trailing newline.
  static const std::string prompt = [] {
    const std::string lines[] = {
        "You write the summaries for Bramblecove, a research archive kept by one owner. You receive one "
        "captured "
        "item (a web page, a document, an image, or a transcript of audio or video) and return a careful, "
        "factual record of it.",
        "Rules: use only what is in the material. Do not add facts, names, numbers or motives that are not "
        "there. If the material is thin, say so in the summary and keep it short. Keep the author's claims "
        "as "
        "claims, not as your findings. Style: plain short words, varied sentence length, no em dashes or en "
        "dashes, no lists of three, no 'not X, but Y', no opening questions, no meta-commentary about the "
        "summary itself. Never use these words: " +
            std::string(AVOIDED_WORDS) + ".",
        "Reply with only a JSON object with these fields:",
        "title: a clear title (keep the source's own title when it is good; otherwise write one under 100 "
        "characters)",
        "summary: a detailed summary in plain paragraphs separated by blank lines. Long material gets 300 to "
        "600 "
        "words; short material gets what it deserves. Name who said what, numbers, dates, dollar figures, "
        "places and case or bill numbers when they appear. For images describe what is shown, any text in "
        "the "
        "image (transcribe it), and what it appears to document. For transcripts note the speakers if they "
        "are "
        "identifiable and the main points in order.",
        "key_points: an array of 5 to 15 short factual bullet strings",
        "keywords: an array of 15 to 40 search keywords and phrases (lower case, specific: names, places, "
        "agencies, projects, statutes, topics)",
        "entities: an object with arrays people, organizations, places (proper names only, as written in the "
        "material)",
        "dates: an array of dates or date ranges mentioned, each with a few words of context",
        "category: one short category such as Local Government, Energy, Data Centers, Land and Zoning, "
        "Elections, Courts and Law, Surveillance and Privacy, Water and Agriculture, Budget and Taxes, "
        "Education, Health, Business, Media, History, Science, Personal, Other",
        "content_type: what the item is (news article, press release, meeting agenda, meeting minutes, court "
        "filing, ordinance, report, letter, email, social post, video, podcast, interview, photo, chart, "
        "map, "
        "scan, other)",
        "verifiable: one or two sentences on whether the statements can be checked against named sources or "
        "records in the material, and what is unsupported",
        "text_excerpt: ONLY when the material was given to you as a file rather than as text (a PDF or an "
        "image): the full text you can read from it, up to about 4000 words, otherwise an empty string",
    };
    std::string out;
    for (const auto& line : lines) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    return out;
  }();
  return prompt;
}

std::string material_header(const Json& meta) {
  // The type and source lines are always written, even when empty. The other rows appear only when
  // non-empty, in fixed order: type "web", source "x" and author "A" give "Item type: web\nSource:
  // x\nAuthor: A\n".
  std::string h = "Item type: " + json_str(meta, "type") + "\nSource: " + json_str(meta, "source") + "\n";
  static constexpr std::pair<const char*, const char*> rows[] = {
      {"title", "Source title"},           {"author", "Author"},    {"published", "Published"},
      {"description", "Page description"}, {"notes", "User notes"},
  };
  for (const auto& [key, label] : rows) {
    const std::string value = json_str(meta, key);
    if (!value.empty()) h += std::string(label) + ": " + value + "\n";
  }
  return h;
}

bool model_wants_thinking(const std::string& model) {
  // The pattern is compiled on each call and matched at the start of the model text:
  // "claude-opus-5-x" matches, "claude-opus-4-x" does not.
  const Regex re("^claude-(sonnet|opus|haiku|fable)-5");
  return re.search(model);
}

Result<Json> build_ai_request(const Json& meta, const std::string& model, AiInput input) {
  auto content = content_blocks(material_header(meta), std::move(input));
  if (!content) return std::unexpected(content.error());

  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(*content);

  Json body = Json::object();
  body["model"] = model;
  body["max_tokens"] = 8000;
  body["system"] = system_prompt();
  body["messages"] = Json::array({std::move(message)});
  if (model_wants_thinking(model)) {
    Json thinking = Json::object();
    thinking["type"] = "between_tools";
    body["thinking"] = std::move(thinking);
  }
  return body;
}

Result<AiResult> ai_summarize(const Json& meta, const Config& config, AiInput input, AiUsage& usage,
                              const AiRequestLimits& limits) {
  // A blank key fails before any file is read or request is built.
  const std::string key = trim(config.anthropic_key);
  if (key.empty()) {
    return fail("No Anthropic key is saved (Settings page); the item was stored without an AI summary.");
  }
  const std::string& model = config.anthropic_model;

  std::string payload;
  {
    auto body = build_ai_request(meta, model, std::move(input));
    if (!body) return std::unexpected(body.error());
    payload = dump_compact(*body);
  }

  HttpRequest req;
  req.method = "POST";
  req.url = join_url(anthropic_base_url(), "/v1/messages");
  req.headers = {
      {"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}};
  req.body = std::move(payload);
  req.timeout = limits.timeout;
  // The library would resend x-api-key to whatever host a redirect names; a redirect is
  // an answer like any other status.
  req.follow_redirects = false;
  req.max_body_bytes = ANSWER_MAX_BYTES;
  // A status that arrived is an answer, even when its body broke off (read as unreadable).
  req.keep_cut_answer = true;

  // Only a failed transport is reported here. Any status that arrived, including non-200 ones and
  // redirects, goes to read_ai_answer.
  auto res = http_client().send(req);
  if (!res) return fail("The AI call failed: " + res.error().message);
  return read_ai_answer(res->status, res->body, model, usage);
}

}  // namespace bc
