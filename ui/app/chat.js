/*
 * chat.js: the AI chat panel's conversations.
 *
 * AIConversations holds, per conversation key (the open repository's path, or "general"
 * with no repository open), the chat messages sent to the backend so far ({ role, content }).
 * It lives only as long as the page; signing out of the account service forgets all of it.
 */
'use strict';

const AIConversations = new Map();

function clearAIConversations() {
  AIConversations.clear();
}

registerAction('clearAIConversations', clearAIConversations);
