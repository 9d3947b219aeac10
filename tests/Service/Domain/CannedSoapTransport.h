// Replaces a gSOAP context's socket with two strings: what the client sends is kept
// in Sent(), and what it reads comes from the canned HTTP answer. Lets the generated
// serialisers and our client run their whole call without a network.
#pragma once

#include <string>

#include "stdsoap2.h"

class CCannedSoapTransport {
public:
    explicit CCannedSoapTransport(struct soap* soap) : m_soap(soap)
    {
        soap->user = this;
        soap->fopen = &Open;
        soap->fsend = &Send;
        soap->frecv = &Recv;
        soap->fclose = &Close;
        soap->fpoll = &Poll;
    }

    // A whole HTTP answer with the status line, the given body and its length.
    void SetHttpAnswer(const std::string& body, const char* status = "200 OK")
    {
        m_answer = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/xml; charset=utf-8\r\n" +
                   "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        m_pos = 0;
    }
    // The answer exactly as given, status line and headers included.
    void SetRawAnswer(const std::string& answer)
    {
        m_answer = answer;
        m_pos = 0;
    }
    // Convenience: a SOAP 1.1 envelope around body content.
    void SetSoapAnswer(const std::string& bodyContent)
    {
        SetHttpAnswer("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>" +
                      bodyContent + "</soap:Body></soap:Envelope>");
    }

    const std::string& Sent() const { return m_sent; }
    // The XML part of what was sent (after the HTTP header).
    std::string SentBody() const
    {
        auto p = m_sent.find("\r\n\r\n");
        return p == std::string::npos ? std::string() : m_sent.substr(p + 4);
    }
    int Opens() const { return m_opens; }
    void Clear()
    {
        m_sent.clear();
        m_opens = 0;
    }

private:
    static CCannedSoapTransport* Self(struct soap* soap) { return static_cast<CCannedSoapTransport*>(soap->user); }
    static SOAP_SOCKET Open(struct soap* soap, const char*, const char*, int)
    {
        Self(soap)->m_opens++;
        Self(soap)->m_pos = 0;
        return 1000; // any value the runtime takes as a valid socket; it is never used
    }
    static int Send(struct soap* soap, const char* data, size_t n)
    {
        Self(soap)->m_sent.append(data, n);
        return SOAP_OK;
    }
    static size_t Recv(struct soap* soap, char* buffer, size_t n)
    {
        CCannedSoapTransport* self = Self(soap);
        size_t left = self->m_answer.size() - self->m_pos;
        if (n > left)
            n = left;
        self->m_answer.copy(buffer, n, self->m_pos);
        self->m_pos += n;
        return n;
    }
    static int Close(struct soap* soap)
    {
        soap->socket = SOAP_INVALID_SOCKET;
        return SOAP_OK;
    }
    static int Poll(struct soap*) { return SOAP_OK; }

    struct soap* m_soap;
    std::string m_sent;
    std::string m_answer;
    size_t m_pos = 0;
    int m_opens = 0;
};
