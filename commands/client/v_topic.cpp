/*
 * Handles TOPIC. cmdtopic checks a client's request, and cmdtopicserver judges a server T line
 * with servertopicwins. Both end in settopic. It cuts the text to topicbudget, stores the text,
 * setter and time, and sends a T line to the other servers unless the channel is local. It then
 * sends the TOPIC line to the channel, built from the stored text.
 */
#include "commands/client/v_topic.h"

#include <cstddef>
#include <string>

#include "core/vchanmode.h"
#include "core/vchannel.h"
#include "core/vcmdtable.h"
#include "core/vconfig.h"
#include "core/vsend.h"
#include "core/vtime.h"
#include "core/vuser.h"

namespace {

// The blanks and marks of ":<name> TOPIC <channel> :" around the two names.
constexpr std::size_t topiclineframe = 10;

// How much of the text a topic keeps: MaxTopic, and room for the TOPIC line
// of a setter whose full name is at least MaxNick + 62 long.
std::size_t topicbudget(const tuser* source, const tchannel* channel)
{
    // A negative MaxTopic counts as 0, so no text at all is kept.
    std::size_t limit = MaxTopic > 0 ? static_cast<std::size_t>(MaxTopic) : 0;
    std::size_t frame = getfullname(source).size();
    const auto reserved = static_cast<std::size_t>(MaxNick) + 62;
    // The setter's full name counts as at least MaxNick + 62, so shorter names all get one budget.
    // With MaxNick 9 and channel "#a" the frame is 71 + 2 + 10 = 83, and room is maxclientline
    // minus 83.
    if (frame < reserved) frame = reserved;
    frame += channel->name.size() + topiclineframe;
    // A frame at or past the line limit leaves room 0 instead of wrapping the unsigned
    // subtraction.
    const std::size_t room = frame < maxclientline ? maxclientline - frame : 0;
    return limit < room ? limit : room;
}

// The text as a topic set by source on channel keeps it.
std::string_view cuttopic(const tuser* source, const tchannel* channel, std::string_view text)
{
    // substr with a count past the end keeps the whole text.
    return text.substr(0, topicbudget(source, channel));
}

std::string topicline(const tuser* setter, const tchannel* channel, std::string_view text)
{
    std::string line = clientprefix(setter, "TOPIC");
    line += channel->name;
    line += " :";
    line += text;
    return line;
}

}  // namespace

void settopic(tuser* source, tchannel* channel, std::int64_t time, std::string_view text)
{
    if (time == 0) time = irctime;
    // The text is cut before the comparison below, so an over-long repeat of the stored topic
    // still counts as the same topic.
    text = cuttopic(source, channel, text);

    // A local client repeating the current topic gets only its own echo; nothing is stored,
    // relayed or sent to the channel.
    if (text == channel->topic && islocal(source) && isclient(source)) {
        sendline(source, topicline(source, channel, text));
        return;
    }
    channel->topic.assign(text);

    if (!(channel->flags & cflocal)) {
        std::string line = p10prefix(source, "T");
        line += channel->name;
        line += ' ';
        // The creation timestamp and the topic time are what a receiving cmdtopicserver reads back
        // as the channel stamp and the topic time.
        line += inttostr(channel->creationts);
        line += ' ';
        line += inttostr(time);
        line += " :";
        line += text;
        sendtoservers(source, line);
    }
    if (isclient(source)) revealmember(finduserchan(source, channel));

    // The setter that is stored, and the prefix of the channel's TOPIC line, come from
    // shownsender's user rather than from source itself.
    const tuser* setter = shownsender(source);
    channel->topicsetter = setter->name;
    channel->topictime = time;
    sendtochannel(channel, topicline(setter, channel, channel->topic));
}

void sendtopicreplies(const tuser* target, const tchannel* channel)
{
    sendfromme(target, 1332, channel->name + " :" + channel->topic);
    sendfromme(target, 1333, channel->name + " " + channel->topicsetter + " " + inttostr(channel->topictime));
}

void cmdtopic(tuser* /*link*/, tuser* source, int count, const tparams& params)
{
    if (needmoreparams(source, idxtopic, 1, count, params)) return;
    tchannel* channel = findnamedchannel(source, params[1]);
    if (!channel) {
        sendnumeric(source, 403, params[1]);
        return;
    }
    const tuserchan* membership = finduserchan(source, channel);
    const bool settext = count >= 3;
    // Non-members may read the topic of a channel that is not secret, but setting always needs
    // membership. This also keeps membership non-null for the +t test below.
    if (!membership && (chanissecret(channel) || settext)) {
        sendnumeric(source, 442, channel->name);
        return;
    }
    if (!settext) {
        if (channel->topic.empty())
            sendnumeric(source, 331, channel->name);
        else
            sendtopicreplies(source, channel);
        return;
    }
    if ((channel->modes & cmodet) && !(membership->flags & (mfop | mfhalfop))) {
        sendnumeric(source, 482, channel->name);
        return;
    }
    // The text is the last parameter; any extra parameters in between are ignored.
    settopic(source, channel, 0, params[static_cast<std::size_t>(count - 1)]);
}

bool servertopicwins(const ttopicclaim& stored, const ttopicclaim& carried)
{
    // Stored creation 100 and carried creation 90 means the sender's channel is older, so its
    // topic wins before the times are even compared.
    if (carried.channelts != 0 && stored.channelts > carried.channelts) return true;  // the sender's channel is older
    if (carried.topictime != 0) {
        if (stored.topictime > carried.topictime) return false;  // ours is newer
        // A tie goes to the text that sorts first, alike on every server
        // (string_view compares unsigned bytes); an equal text is no change.
        if (stored.topictime == carried.topictime && !(carried.text < stored.text)) return false;
    }
    // Reached when a time is missing, or when the carried topic time is later, or when it ties and
    // its text sorts first.
    if (stored.channelts != 0 && stored.channelts < carried.channelts) return false;  // our channel is older
    return true;
}

void cmdtopicserver(tuser* /*link*/, tuser* source, int count, const tparams& params)
{
    if (count < 3) return;
    tchannel* channel = findchannel(params[1]);
    if (!channel || (channel->flags & cflocal)) return;

    // The stamps are read from the end of the line. With count 5, params[2] is the channel stamp
    // and params[3] the topic time; with count 4 there is only the topic time. A missing value
    // stays 0, which makes servertopicwins skip its test.
    const std::int64_t topictime = count > 3 ? readtimestamp(params[static_cast<std::size_t>(count - 2)]) : 0;
    const std::int64_t chanstamp = count > 4 ? readtimestamp(params[static_cast<std::size_t>(count - 3)]) : 0;

    const std::string_view text = params[static_cast<std::size_t>(count - 1)];
    const ttopicclaim stored{channel->creationts, channel->topictime, channel->topic};
    // The carried text is cut as settopic would store it before judging. A topictime of 0 makes
    // settopic use the current time.
    if (servertopicwins(stored, {chanstamp, topictime, cuttopic(source, channel, text)}))
        settopic(source, channel, topictime, text);
}
